// The portal keyboard's conversation with a test portal on a private bus:
// the calls and their arguments, the keys as they arrive, and every way the
// desktop can say no or go away.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/keyboard.hpp"
#include "core/keyboard_portal.hpp"
#include "support/private_bus.hpp"
#include "support/test_portal.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;
using keyboard::PortalBackend;
using Access = PortalBackend::Access;
using testing::PrivateBus;
using testing::TestPortal;

constexpr auto deadline = 10s;
const std::string portal_path = "/org/freedesktop/portal/desktop";

std::optional<std::string> string_option(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint32_t> uint_option(GVariant* options, const char* key) {
    guint32 value = 0;
    if (!g_variant_lookup(options, key, "u", &value)) return std::nullopt;
    return value;
}

std::string object_argument(GVariant* arguments, std::size_t index) {
    const gchar* path = nullptr;
    g_variant_get_child(arguments, index, "&o", &path);
    return path;
}

struct Options {
    GVariant* value;
    explicit Options(GVariant* arguments, std::size_t index) : value(g_variant_get_child_value(arguments, index)) {}
    ~Options() { g_variant_unref(value); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
};

class PortalKeyboard : public ::testing::Test {
protected:
    void start_portal(TestPortal::Options options = {}) {
        portal = std::make_unique<TestPortal>(bus.address(), options);
    }
    // Asks for access as the page's button does, then waits for the grant.
    bool grant() {
        EXPECT_FALSE(keys.request_permission());  // answers at once: the person has not answered yet
        return backend->wait_for(Access::granted, deadline);
    }
    // The session that Start started.
    std::string started_session() const {
        for (const auto& call : portal->calls()) {
            if (call.method == "Start") return object_argument(call.arguments, 0);
        }
        return {};
    }

    PrivateBus bus;
    std::unique_ptr<TestPortal> portal;
    std::shared_ptr<PortalBackend> backend = keyboard::portal_backend_on(bus.address());
    Keyboard keys{backend};
};

TEST_F(PortalKeyboard, AsksForAKeyboardSessionWithTheRequestPattern) {
    struct Case {
        std::uint32_t version;
        std::optional<std::uint32_t> persist_mode;
    };
    // Version 1 has no persistence; from version 2 the grant is asked to
    // last only while the process runs.
    for (const Case test : {Case{1, std::nullopt}, Case{2, 1U}}) {
        SCOPED_TRACE("version " + std::to_string(test.version));
        start_portal({.version = test.version});
        EXPECT_FALSE(keys.permission());
        ASSERT_TRUE(grant());
        EXPECT_TRUE(keys.permission());
        EXPECT_TRUE(keys.request_permission());  // granted: no second dialog

        const auto calls = portal->calls();
        ASSERT_EQ(portal->methods(), (std::vector<std::string>{"CreateSession", "SelectDevices", "Start",
                                                               "NotifyKeyboardKeycode", "NotifyKeyboardKeycode"}));
        const std::string sender = testing::portal_path_element(calls[0].sender);
        std::set<std::string> tokens;
        // The three requests; then the bare Shift that settles the new keyboard.
        for (const auto& call : std::span(calls).first(3)) {
            EXPECT_EQ(call.sender, calls[0].sender);
            EXPECT_EQ(call.path, portal_path);
            // Every request carries its own token, and the handle the portal
            // returns is the path that the token names.
            Options options(call.arguments, call.method == "CreateSession" ? 0 : call.method == "Start" ? 2 : 1);
            const auto token = string_option(options.value, "handle_token");
            ASSERT_TRUE(token.has_value()) << call.method;
            EXPECT_TRUE(g_variant_is_object_path((portal_path + "/" + *token).c_str())) << *token;
            EXPECT_TRUE(tokens.insert(*token).second) << "token used twice: " << *token;
            EXPECT_EQ(call.handle, portal_path + "/request/" + sender + "/" + *token);
        }

        Options create(calls[0].arguments, 0);
        const auto session_token = string_option(create.value, "session_handle_token");
        ASSERT_TRUE(session_token.has_value());
        const std::string session = portal_path + "/session/" + sender + "/" + *session_token;

        EXPECT_EQ(object_argument(calls[1].arguments, 0), session);
        Options select(calls[1].arguments, 1);
        EXPECT_EQ(uint_option(select.value, "types"), 1U);  // the keyboard only
        EXPECT_EQ(uint_option(select.value, "persist_mode"), test.persist_mode);
        EXPECT_FALSE(string_option(select.value, "restore_token").has_value());

        EXPECT_EQ(object_argument(calls[2].arguments, 0), session);
        const gchar* parent = nullptr;
        g_variant_get_child(calls[2].arguments, 1, "&s", &parent);
        EXPECT_STREQ(parent, "");

        keys.close();
        EXPECT_FALSE(keys.permission());
        portal.reset();
    }
}

// The bare Shift, pressed and released, that settles the desktop's new
// virtual keyboard after each grant, before any stroke of ours.
const std::vector<TestPortal::Key> settling = {{"NotifyKeyboardKeycode", KEY_LEFTSHIFT, 1},
                                               {"NotifyKeyboardKeycode", KEY_LEFTSHIFT, 0}};

std::vector<TestPortal::Key> after_settling(std::vector<TestPortal::Key> keys) {
    keys.insert(keys.begin(), settling.begin(), settling.end());
    return keys;
}

TEST_F(PortalKeyboard, EachActionArrivesAsItsKeyPressedThenReleased) {
    start_portal();
    ASSERT_TRUE(grant());
    const std::string session = started_session();
    // The device is settled before the grant shows: no tap can come first.
    EXPECT_EQ(portal->keys(), settling);
    const std::vector<std::pair<std::string, std::int32_t>> actions = {
        {"next", KEY_RIGHT}, {"previous", KEY_LEFT}, {"start", KEY_HOME}, {"end", KEY_END}, {"blank", KEY_B}};
    std::vector<TestPortal::Key> expected = settling;
    for (const auto& [action, code] : actions) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(keys.send_key(action).has_value());
        expected.push_back({"NotifyKeyboardKeycode", code, 1});
        expected.push_back({"NotifyKeyboardKeycode", code, 0});
        EXPECT_EQ(portal->keys(), expected);
    }
    for (const auto& call : portal->calls()) {
        if (call.method != "NotifyKeyboardKeycode") continue;
        EXPECT_EQ(object_argument(call.arguments, 0), session);
        Options options(call.arguments, 1);
        EXPECT_EQ(g_variant_n_children(options.value), 0U);
    }
    // Texts outside the table still post nothing.
    EXPECT_EQ(keys.send_key("black").error(), keyboard::unknown_command_text);
    EXPECT_EQ(portal->keys().size(), expected.size());
}

TEST_F(PortalKeyboard, EveryOtherAnswerLeavesAccessRequired) {
    struct Case {
        std::string name;
        std::optional<TestPortal::Options> portal;  // none: no portal on the bus
        std::vector<std::string> calls;
    };
    const std::vector<std::string> dialog_then_close = {"CreateSession", "SelectDevices", "Start", "Session.Close"};
    const std::vector<Case> cases = {
        {"the person refuses", TestPortal::Options{.start_response = 1}, dialog_then_close},
        {"the dialog ends otherwise", TestPortal::Options{.start_response = 2}, dialog_then_close},
        {"allowed without the keyboard", TestPortal::Options{.granted_devices = 2}, dialog_then_close},
        {"a desktop that offers no keyboard", TestPortal::Options{.available_devices = 2}, {}},
        {"a portal without remote desktop", TestPortal::Options{.remote_desktop = false}, {}},
        {"no portal at all", std::nullopt, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.portal) start_portal(*test.portal);
        EXPECT_FALSE(keys.request_permission());
        ASSERT_TRUE(backend->wait_for(Access::none, deadline));
        EXPECT_FALSE(keys.permission());
        EXPECT_EQ(keys.send_key("next").error(), keyboard::permission_text);
        if (portal) {
            EXPECT_EQ(portal->methods(), test.calls);
            EXPECT_TRUE(portal->keys().empty());
        }
        portal.reset();
    }
}

TEST_F(PortalKeyboard, AskingAgainAfterARefusalOpensTheDialogAgain) {
    start_portal({.start_response = std::nullopt});
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start"));
    EXPECT_FALSE(keys.request_permission());  // the dialog is open: no second one
    EXPECT_FALSE(keys.permission());
    portal->answer_start(1);
    ASSERT_TRUE(backend->wait_for(Access::none, deadline));

    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start", 2));
    portal->answer_start(0);
    ASSERT_TRUE(backend->wait_for(Access::granted, deadline));
    EXPECT_TRUE(keys.send_key("next").has_value());
    EXPECT_EQ(portal->methods(), (std::vector<std::string>{"CreateSession", "SelectDevices", "Start",
                                                           "Session.Close", "CreateSession", "SelectDevices",
                                                           "Start", "NotifyKeyboardKeycode",
                                                           "NotifyKeyboardKeycode", "NotifyKeyboardKeycode",
                                                           "NotifyKeyboardKeycode"}));
    EXPECT_EQ(portal->keys(), after_settling({{"NotifyKeyboardKeycode", KEY_RIGHT, 1},
                                              {"NotifyKeyboardKeycode", KEY_RIGHT, 0}}));
}

TEST_F(PortalKeyboard, EndingTheApplicationClosesTheSessionOrWithdrawsTheOpenDialog) {
    // The dialog still open: the request is withdrawn, the session closed.
    start_portal({.start_response = std::nullopt});
    keys.request_permission();
    ASSERT_TRUE(portal->wait_for_call("Start"));
    keys.close();
    EXPECT_EQ(backend->access(), Access::none);
    auto calls = portal->calls();
    ASSERT_EQ(portal->methods(), (std::vector<std::string>{"CreateSession", "SelectDevices", "Start",
                                                           "Request.Close", "Session.Close"}));
    EXPECT_EQ(calls[3].path, calls[2].handle);
    EXPECT_EQ(calls[4].path, object_argument(calls[2].arguments, 0));
    portal.reset();

    // A started session: closed, and no key goes out afterwards.
    start_portal();
    ASSERT_TRUE(grant());
    const std::string session = started_session();
    keys.close();
    EXPECT_FALSE(keys.permission());
    EXPECT_EQ(keys.send_key("next").error(), keyboard::permission_text);
    calls = portal->calls();
    ASSERT_EQ(calls.back().method, "Session.Close");
    EXPECT_EQ(calls.back().path, session);
    EXPECT_EQ(portal->keys(), settling);
}

TEST_F(PortalKeyboard, ASlowAnswerFailsTheStrokeButKeepsTheGrant) {
    start_portal();
    ASSERT_TRUE(grant());
    portal->hold_keys(true);
    // The key-down goes out but is not answered in time: the stroke fails,
    // and the key is let go, so it is not left held down at the desktop.
    EXPECT_EQ(keys.send_key("next").error(), keyboard::no_event_text);
    ASSERT_TRUE(portal->wait_for_call("NotifyKeyboardKeycode", 4));
    EXPECT_EQ(portal->keys(), after_settling({{"NotifyKeyboardKeycode", KEY_RIGHT, 1},
                                              {"NotifyKeyboardKeycode", KEY_RIGHT, 0}}));
    portal->hold_keys(false);
    EXPECT_EQ(backend->access(), Access::granted);
    ASSERT_TRUE(keys.send_key("previous").has_value());
    EXPECT_EQ(portal->keys().size(), 6U);
    EXPECT_EQ(portal->keys().back(), (TestPortal::Key{"NotifyKeyboardKeycode", KEY_LEFT, 0}));
}

// What the page hears of: a grant given after the request has answered, a
// refusal, a grant the desktop ends; nothing once the application closes.
TEST_F(PortalKeyboard, ChangesOfAccessAreToldAsTheyHappen) {
    std::mutex mutex;
    std::condition_variable told;
    std::vector<bool> heard;
    keys.on_access_change([&](bool granted) {
        std::lock_guard lock(mutex);
        heard.push_back(granted);
        told.notify_all();
    });
    const auto wait_heard = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return told.wait_for(lock, deadline, [&] { return heard.size() >= count; });
    };

    start_portal({.start_response = std::nullopt});
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start"));
    portal->answer_start(1);  // refused
    ASSERT_TRUE(wait_heard(1));
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start", 2));
    portal->answer_start(0);  // allowed, long after the request answered
    ASSERT_TRUE(wait_heard(2));
    EXPECT_TRUE(keys.permission());
    portal->close_sessions();  // the desktop ends it
    ASSERT_TRUE(wait_heard(3));
    EXPECT_FALSE(keys.permission());

    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start", 3));
    portal->answer_start(0);
    ASSERT_TRUE(wait_heard(4));
    keys.close();
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true}));
}

TEST_F(PortalKeyboard, ThePortalGoingAwayTakesAccessAway) {
    struct Case {
        std::string name;
        void (*end)(TestPortal&);
    };
    const std::vector<Case> cases = {
        {"the portal vanishes", [](TestPortal& portal) { portal.vanish(); }},
        {"the desktop ends the session", [](TestPortal& portal) { portal.close_sessions(); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        start_portal();
        ASSERT_TRUE(grant());
        ASSERT_TRUE(keys.send_key("next").has_value());
        test.end(*portal);
        // The very next stroke already fails, whether or not the news has
        // reached the backend yet; none counts as sent.
        EXPECT_FALSE(keys.send_key("previous").has_value());
        ASSERT_TRUE(backend->wait_for(Access::none, deadline));
        EXPECT_FALSE(keys.permission());
        EXPECT_EQ(keys.send_key("next").error(), keyboard::permission_text);
        EXPECT_EQ(portal->keys(), after_settling({{"NotifyKeyboardKeycode", KEY_RIGHT, 1},
                                                  {"NotifyKeyboardKeycode", KEY_RIGHT, 0}}));
        portal.reset();
    }
    // With the portal gone for good, asking again finds none and stays required.
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(backend->wait_for(Access::none, deadline));
    EXPECT_FALSE(keys.permission());
}

// What share_screen answered: the node of a stream with an open descriptor,
// or the text of a refusal.
class ScreenAnswers {
public:
    PortalBackend::ScreenDone taker() {
        return [this](std::expected<keyboard::ScreenStream, std::string> stream) {
            std::lock_guard lock(mutex_);
            if (stream) {
                answers_.push_back(stream->fd() >= 0 ? std::to_string(stream->node()) : "no descriptor");
            } else {
                answers_.push_back("refused: " + stream.error());
            }
            changed_.notify_all();
        };
    }
    // The answer numbered `index` (from 0), once it has come.
    std::optional<std::string> answer(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return answers_.size() > index; })) return std::nullopt;
        return answers_[index];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> answers_;
};

// The sessions of the calls of `method`, in order.
std::vector<std::string> sessions_of(const TestPortal& portal, const std::string& method) {
    std::vector<std::string> sessions;
    for (const auto& call : portal.calls()) {
        if (call.method == method) sessions.push_back(call.method == "Session.Close" ? call.path
                                                                                     : object_argument(call.arguments, 0));
    }
    return sessions;
}

// The screen is asked for in a new session with the keyboard too; once the
// presenter allows it, keys go through that session and the keyboard-only
// one is closed; asked again, it hands out a stream without a dialog.
TEST_F(PortalKeyboard, SharingTheScreenMovesTheKeysToOneSessionWithScreenAndKeyboard) {
    start_portal({.start_response = std::nullopt, .screen_cast = true});
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start", 1, deadline));
    portal->answer_start(0);
    ASSERT_TRUE(backend->wait_for(Access::granted, deadline));
    const std::string keyboard_only = started_session();

    ScreenAnswers answers;
    backend->share_screen(answers.taker());
    ASSERT_TRUE(portal->wait_for_call("Start", 2, deadline));
    // While the dialog is open, keys still go through the first session.
    ASSERT_TRUE(keys.send_key("next").has_value());
    EXPECT_EQ(sessions_of(*portal, "NotifyKeyboardKeycode").back(), keyboard_only);
    EXPECT_EQ(answers.count(), 0U);
    portal->answer_start(0);
    EXPECT_EQ(answers.answer(0), "42");
    EXPECT_TRUE(portal->wait_for_call("Session.Close", 1, deadline));
    EXPECT_EQ(sessions_of(*portal, "Session.Close"), std::vector<std::string>{keyboard_only});

    const auto starts = sessions_of(*portal, "Start");
    ASSERT_EQ(starts.size(), 2U);
    const std::string shared = starts[1];
    EXPECT_NE(shared, keyboard_only);
    EXPECT_EQ(sessions_of(*portal, "SelectDevices"), (std::vector<std::string>{keyboard_only, shared}));
    EXPECT_EQ(sessions_of(*portal, "SelectSources"), std::vector<std::string>{shared});
    for (const auto& call : portal->calls()) {
        if (call.method != "SelectSources") continue;
        Options options(call.arguments, 1);
        EXPECT_EQ(uint_option(options.value, "types"), 1U);  // the monitor
        EXPECT_FALSE(uint_option(options.value, "persist_mode").has_value());
    }
    EXPECT_EQ(backend->access(), Access::granted);

    const auto before = portal->keys().size();
    ASSERT_TRUE(keys.send_key("previous").has_value());
    // The new session's keyboard was settled before the answer, then the
    // stroke goes through it.
    const auto sent = portal->keys();
    ASSERT_GE(before, 2U);
    EXPECT_EQ(std::vector<TestPortal::Key>(sent.begin() + static_cast<long>(before) - 2, sent.end()),
              after_settling({{"NotifyKeyboardKeycode", KEY_LEFT, 1}, {"NotifyKeyboardKeycode", KEY_LEFT, 0}}));
    EXPECT_EQ(sessions_of(*portal, "NotifyKeyboardKeycode").back(), shared);

    backend->share_screen(answers.taker());
    EXPECT_EQ(answers.answer(1), "42");
    EXPECT_EQ(sessions_of(*portal, "Start").size(), 2U);
    EXPECT_EQ(sessions_of(*portal, "OpenPipeWireRemote"), (std::vector<std::string>{shared, shared}));
}

TEST_F(PortalKeyboard, RefusingTheScreenKeepsTheKeyboardSession) {
    start_portal({.start_response = std::nullopt, .screen_cast = true});
    EXPECT_FALSE(keys.request_permission());
    ASSERT_TRUE(portal->wait_for_call("Start", 1, deadline));
    portal->answer_start(0);
    ASSERT_TRUE(backend->wait_for(Access::granted, deadline));
    const std::string keyboard_only = started_session();

    ScreenAnswers answers;
    backend->share_screen(answers.taker());
    ASSERT_TRUE(portal->wait_for_call("Start", 2, deadline));
    portal->answer_start(1);
    const auto answer = answers.answer(0);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("refused: ")) << *answer;
    // Only the refused session is closed; the keys go on through the first.
    const auto starts = sessions_of(*portal, "Start");
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_TRUE(portal->wait_for_call("Session.Close", 1, deadline));
    EXPECT_EQ(sessions_of(*portal, "Session.Close"), std::vector<std::string>{starts[1]});
    ASSERT_TRUE(keys.send_key("next").has_value());
    EXPECT_EQ(sessions_of(*portal, "NotifyKeyboardKeycode").back(), keyboard_only);
    EXPECT_EQ(backend->access(), Access::granted);
    EXPECT_TRUE(sessions_of(*portal, "OpenPipeWireRemote").empty());
}

// Asked before any access: one session, one dialog, and the keyboard comes with it.
TEST_F(PortalKeyboard, SharingBeforeAnyAccessAsksOnceForBoth) {
    start_portal({.screen_cast = true});
    ScreenAnswers answers;
    backend->share_screen(answers.taker());
    EXPECT_EQ(answers.answer(0), "42");
    ASSERT_TRUE(backend->wait_for(Access::granted, deadline));
    EXPECT_EQ(portal->methods(), (std::vector<std::string>{"CreateSession", "SelectDevices", "SelectSources", "Start",
                                                           "OpenPipeWireRemote", "NotifyKeyboardKeycode",
                                                           "NotifyKeyboardKeycode"}));
    ASSERT_TRUE(keys.send_key("next").has_value());
    EXPECT_EQ(sessions_of(*portal, "NotifyKeyboardKeycode").back(), started_session());
}

// A desktop without the screen, and a backend that closes during the
// dialog: each request is answered, with a refusal.
TEST_F(PortalKeyboard, EveryRequestForTheScreenIsAnswered) {
    {
        start_portal({.screen_cast = false});
        ScreenAnswers answers;
        backend->share_screen(answers.taker());
        const auto answer = answers.answer(0);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "refused: The desktop's portal cannot share the screen");
        EXPECT_TRUE(backend->wait_for(Access::none, deadline));
        portal.reset();
    }
    start_portal({.start_response = std::nullopt, .screen_cast = true});
    ScreenAnswers answers;
    backend->share_screen(answers.taker());
    backend->share_screen(answers.taker());  // a second, while the first is under way
    ASSERT_TRUE(portal->wait_for_call("Start", 1, deadline));
    keys.close();
    ASSERT_TRUE(answers.answer(1));
    EXPECT_TRUE(answers.answer(0)->starts_with("refused: "));
    EXPECT_TRUE(answers.answer(1)->starts_with("refused: "));
    EXPECT_TRUE(portal->wait_for_call("Request.Close", 1, deadline));
}

}  // namespace
}  // namespace companion
