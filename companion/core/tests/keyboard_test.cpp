// Slide actions against the recording keyboard backend: the system calls of
// each stroke, in order, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "core/keyboard_backend.hpp"

namespace companion {
namespace {

using keyboard::RecordingBackend;
using Call = RecordingBackend::Call;
using Kind = Call::Kind;
using Posted = RecordingBackend::Posted;

// Checks Keyboard against a backend that records its calls instead of pressing keys. Each test
// sends actions or single events through the shared fixture, then compares the recorded calls, the
// posted events and the returned error text. The backend can withhold access or fail a chosen
// creation or delivery, which shows where a stroke stops and that its handles are released. Tests
// that loop over cases clear the recording first, so each comparison covers one stroke.
class SendKey : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    Keyboard keys{backend};
};

// The calls of one posted event whose source gets serial `serial` and event `serial + 1`.
std::vector<Call> one_event(std::uint16_t key_code, bool key_down, std::uint64_t serial) {
    // The source is released before the event is posted, and the event only after it. Handles come
    // from one running count shared by sources and events, hence `serial` and `serial + 1`.
    return {
        {.kind = Kind::create_source, .argument = 1, .handle = serial},
        {.kind = Kind::create_event, .key_code = key_code, .key_down = key_down, .handle = serial + 1},
        {.kind = Kind::release_source, .handle = serial},
        {.kind = Kind::post, .argument = 0, .handle = serial + 1},
        {.kind = Kind::release_event, .handle = serial + 1},
    };
}

TEST_F(SendKey, PostsKeyDownThenKeyUpForEachAction) {
    const std::vector<std::pair<std::string, std::uint16_t>> actions = {
        {"next", 124}, {"previous", 123}, {"start", 115}, {"end", 119}, {"blank", 11}};
    std::uint64_t serial = 1;
    for (const auto& [action, code] : actions) {
        SCOPED_TRACE(action);
        backend->clear();
        ASSERT_TRUE(keys.send_key(action).has_value());

        // A stroke asks for access once, before its first event; the key-up does not ask again.
        std::vector<Call> expected{{.kind = Kind::preflight}};
        for (const auto& call : one_event(code, true, serial)) {
            expected.push_back(call);
        }
        for (const auto& call : one_event(code, false, serial + 2)) {
            expected.push_back(call);
        }
        // A stroke uses four handles, two sources and two events. The count runs on through
        // clear(), so the first action has handles 1 to 4 and the second starts at 5.
        serial += 4;
        EXPECT_EQ(backend->calls(), expected);
        EXPECT_EQ(backend->posted(), (std::vector<Posted>{{code, true}, {code, false}}));
    }
    EXPECT_EQ(backend->live_handles(), 0U);
}

// Action names match exactly: case, surrounding spaces and a trailing newline all matter, and a
// key code written as text is no action. The one recorded call shows that access is asked for
// before the text is looked at.
TEST_F(SendKey, RefusesEveryOtherText) {
    for (const std::string action : {"Next", "NEXT", " next", "next ", "black", "", "124", "next\n"}) {
        SCOPED_TRACE(action);
        backend->clear();
        const auto result = keys.send_key(action);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Unknown command");
        EXPECT_EQ(backend->calls(), (std::vector<Call>{{.kind = Kind::preflight}}));
    }
}

// Missing access wins over an unknown action: "black" and the empty text get the permission
// message here, not "Unknown command".
TEST_F(SendKey, WithoutAccessPostsNothingWhateverTheText) {
    backend->set_access(false);
    for (const std::string action : {"next", "blank", "black", ""}) {
        SCOPED_TRACE(action);
        backend->clear();
        const auto result = keys.send_key(action);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility");
        // The size is in bytes: the arrow takes three in UTF-8, so 61 characters make 63 bytes.
        EXPECT_EQ(result.error().size(), 63U);
        EXPECT_EQ(backend->calls(), (std::vector<Call>{{.kind = Kind::preflight}}));
    }
}

// The answer about access must not be remembered between strokes, because it can be withdrawn or
// granted while the program runs.
TEST_F(SendKey, AsksForAccessAtEveryStroke) {
    EXPECT_TRUE(keys.send_key("next").has_value());
    backend->set_access(false);
    EXPECT_FALSE(keys.send_key("next").has_value());
    EXPECT_FALSE(keys.permission());
    backend->set_access(true);
    EXPECT_TRUE(keys.send_key("next").has_value());
    EXPECT_TRUE(keys.permission());
    // Two strokes went through with two events each; the refused one between them added none.
    EXPECT_EQ(backend->posted().size(), 4U);
}

TEST_F(SendKey, StopsAtTheFirstFailedCreationOrDelivery) {
    struct Case {
        std::string name;
        // The three indexes count from 0 within one stroke: 0 is the key-down's, 1 the key-up's,
        // and an empty value means that this kind of call does not fail.
        std::optional<unsigned> fail_source;
        std::optional<unsigned> fail_event;
        std::optional<unsigned> fail_post;
        std::string error;
        std::vector<Posted> posted;
        std::vector<Kind> calls;
    };
    // The full call sequence of a key-down that went through. Every key-up case starts with it,
    // since the key-up is only begun after that.
    const std::vector<Kind> key_down_posted{Kind::preflight,      Kind::create_source, Kind::create_event,
                                            Kind::release_source, Kind::post,          Kind::release_event};
    // Takes the prefix by value, so appending to it leaves key_down_posted intact for the next
    // case.
    auto with = [](std::vector<Kind> calls, std::initializer_list<Kind> more) {
        calls.insert(calls.end(), more);
        return calls;
    };
    const std::vector<Case> cases = {
        {"key-down source", 0, std::nullopt, std::nullopt, "Could not create keyboard source", {},
         {Kind::preflight, Kind::create_source}},
        {"key-down event", std::nullopt, 0, std::nullopt, "Could not create keyboard event", {},
         {Kind::preflight, Kind::create_source, Kind::create_event, Kind::release_source}},
        {"key-up source", 1, std::nullopt, std::nullopt, "Could not create keyboard source", {{124, true}},
         with(key_down_posted, {Kind::create_source})},
        {"key-up event", std::nullopt, 1, std::nullopt, "Could not create keyboard event", {{124, true}},
         with(key_down_posted, {Kind::create_source, Kind::create_event, Kind::release_source})},
        // An event the system did not take is no stroke: the failure is
        // reported, and no key-up follows a key-down that was not delivered.
        {"key-down undelivered", std::nullopt, std::nullopt, 0, "Could not create keyboard event", {},
         key_down_posted},
        {"key-up undelivered", std::nullopt, std::nullopt, 1, "Could not create keyboard event", {{124, true}},
         with(key_down_posted, {Kind::create_source, Kind::create_event, Kind::release_source, Kind::post,
                                Kind::release_event})},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        backend->clear();
        // All three are set in every round, so that an empty value removes the failure left by the
        // case before.
        backend->fail_source_at(test.fail_source);
        backend->fail_event_at(test.fail_event);
        backend->fail_post_at(test.fail_post);
        const auto result = keys.send_key("next");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), test.error);
        EXPECT_EQ(backend->posted(), test.posted);
        std::vector<Kind> kinds;
        for (const auto& call : backend->calls()) {
            kinds.push_back(call.kind);
        }
        EXPECT_EQ(kinds, test.calls);
        // Whatever was created before the failure has been released, also the event that could not
        // be delivered.
        EXPECT_EQ(backend->live_handles(), 0U);
    }
}

TEST_F(SendKey, PostSendsOneEventForAnyCode) {
    ASSERT_TRUE(keys.post(0x31, false).has_value());
    EXPECT_EQ(backend->posted(), (std::vector<Posted>{{0x31, false}}));
    // The index counts from this call on: a source was already created above, yet 0 makes the next
    // one fail.
    backend->fail_source_at(0);
    EXPECT_EQ(keys.post(0x31, true).error(), "Could not create keyboard source");
}

TEST_F(SendKey, PermissionCallsAskTheBackend) {
    backend->set_access(false);
    backend->set_request_grants(false);
    EXPECT_FALSE(keys.permission());
    EXPECT_FALSE(keys.request_permission());
    backend->set_request_grants(true);
    EXPECT_TRUE(keys.request_permission());
    // The granted request changed the backend's access, so a plain check now succeeds without
    // another request.
    EXPECT_TRUE(keys.permission());
    EXPECT_EQ(backend->calls(), (std::vector<Call>{{.kind = Kind::preflight},
                                                   {.kind = Kind::request},
                                                   {.kind = Kind::request},
                                                   {.kind = Kind::preflight}}));
}

// Without a usable display server the caller still gets a Keyboard, one that refuses with the
// permission text, and it can be asked again after close().
TEST(KeyboardForDisplay, AnUnknownDisplayNeverHasAccess) {
    const auto keys = keyboard_for(keyboard::DisplayServer::other);
    EXPECT_FALSE(keys->permission());
    EXPECT_FALSE(keys->request_permission());
    EXPECT_EQ(keys->send_key("next").error(), keyboard::permission_text);
    keys->close();
    EXPECT_FALSE(keys->permission());
}

TEST_F(SendKey, StrokesFromSeveralThreadsEachPostBothEvents) {
    constexpr int threads = 4;
    constexpr int strokes = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([this] {
            for (int i = 0; i < strokes; ++i) {
                EXPECT_TRUE(keys.send_key(i % 2 == 0 ? "next" : "previous").has_value());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // Four threads with 50 strokes of two events make 400 events. Each thread sends "next" on its
    // 25 even turns, so code 124 should have 100 key-downs and as many key-ups.
    const auto posted = backend->posted();
    EXPECT_EQ(posted.size(), std::size_t{threads * strokes * 2});
    EXPECT_EQ(std::ranges::count(posted, Posted{124, true}), std::ranges::count(posted, Posted{124, false}));
    EXPECT_EQ(backend->live_handles(), 0U);
}

}  // namespace
}  // namespace companion
