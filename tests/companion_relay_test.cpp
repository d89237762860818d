// The companion core's own relay client and poll loop against this relay over
// TLS: a tap on the phone becomes a key stroke and a "command" event.
#include "test_relay.hpp"

#include "core/https_client.hpp"
#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "core/slide_seal.hpp"
#include "core/slide_share.hpp"
#include "support/recording_app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using companion::testing::RecordingApp;
using companion::testing::relay_status;

// Real threads, real sleeps and the system clock; unlike the application's
// runtime it can be waited for, so that no poll task outlives the test.
class JoiningRuntime final : public companion::Runtime {
public:
    // A std::thread destroyed while still joinable ends the whole process, so whatever is left in
    // the list is joined here.
    ~JoiningRuntime() override { join(); }
    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(task));
    }
    void sleep_for(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }
    std::uint64_t now_ms() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    // Takes the list out under the lock and joins without it, so a task that calls spawn() while
    // it is being waited for does not deadlock. A thread added meanwhile lands in the emptied list
    // and needs a later join(), such as the destructor's. A second call with nothing new returns
    // at once. A spawned task must not call this, since it would join itself.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CompanionAgainstRelay : ::testing::Test {
    // The client trusts the test CA read from disk. On failure the result carries the error text,
    // which the tests print before they touch the view.
    std::expected<companion::SessionView, std::string> start(TestRelay& relay) {
        auto client = std::make_shared<companion::HttpsRelayClient>(
            relay.origin(), std::make_unique<companion::HttpsClient>(read_file(test_ca_dir() + "/ca.pem")));
        return companion::start_session(app, state, runtime, keys, client);
    }

    // Retires the poll task and waits for it to end.
    void retire() {
        // The generation has to move before the join: without it the loop would go on polling and
        // join() would not return. The wait can last as long as the relay holds the current poll.
        ++state->generation;
        runtime->join();
    }

    std::shared_ptr<companion::keyboard::RecordingBackend> keyboard =
        std::make_shared<companion::keyboard::RecordingBackend>();
    // Built from `keyboard`, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_ptr<const companion::Keyboard> keys = std::make_shared<companion::Keyboard>(keyboard);
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<companion::RelayState> state = std::make_shared<companion::RelayState>();
    std::shared_ptr<JoiningRuntime> runtime = std::make_shared<JoiningRuntime>();
};

TEST_F(CompanionAgainstRelay, PhoneNextBecomesARightArrowKeyStroke) {
    // Polls are held as in production, so the command wakes a waiting poll.
    TestRelay relay(test_config(5000));
    const auto view = start(relay);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_TRUE(view->remoteUrl.starts_with(relay.origin() + "/r/")) << view->remoteUrl;
    ASSERT_TRUE(app->wait_for("connected", 10s));

    // The phone pairs with the code the companion shows, then taps "next".
    Client phone(relay);
    const auto paired = phone.post("/api/relay/pair", nlohmann::json{{"code", view->code}}.dump());
    ASSERT_EQ(paired.status, 200);
    const std::string url = paired.json().at("remoteUrl");
    // The session's remote page, with the pairing's own phone token.
    EXPECT_EQ(url.substr(0, url.find('#')), view->remoteUrl.substr(0, view->remoteUrl.find('#')));
    EXPECT_NE(url, view->remoteUrl);
    // The id lies between "/r/" and '#', the token after '#'. For "host/r/ab#tk", "/r/" is at 4
    // and '#' at 9, so the id is 9 - 4 - 3 = 2 characters from position 7, "ab", and the token
    // starts at 10, "tk".
    const auto id = url.substr(url.find("/r/") + 3, url.find('#') - url.find("/r/") - 3);
    const auto token = url.substr(url.find('#') + 1);
    // 202 only says that the relay took the command; the key stroke follows when the companion's
    // poll picks it up, hence the wait below.
    ASSERT_EQ(phone.post("/api/relay/command?session=" + id, R"({"action":"next"})", token).status, 202);

    ASSERT_TRUE(app->wait_for("command", 20s));
    // With the task ended, nothing can add to the events or key strokes while the exact lists are
    // compared.
    retire();
    EXPECT_EQ(app->events(), (std::vector{relay_status("connected", "Cloud remote is ready"),
                                          relay_status("command", "Next slide received")}));
    using Posted = companion::keyboard::RecordingBackend::Posted;
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}}));

    const auto status = phone.get("/api/relay/status?session=" + id, token).json();
    EXPECT_EQ(status.at("delivered"), 1);
    EXPECT_TRUE(status.at("companionSeenAt").is_number_unsigned());
}

// The presenter allows every phone at once.
class AllowingConsent final : public companion::slides::Consent {
public:
    // The words are recorded before the answering thread starts, so asked() already holds them
    // when sharing goes ahead. The answer may arrive before this call has returned.
    Question ask(std::string words, std::function<void(bool)> answer) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(words);
        }
        // Answered from another thread, as the notifications do.
        std::thread([answer = std::move(answer)] { answer(true); }).detach();
        // Every question gets the same number, which is enough because withdraw() ignores it.
        return 1;
    }
    void withdraw(Question) override {}
    void show_sharing(std::vector<std::string>, std::function<void()>) override {}
    void hide_sharing() override {}
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
};

// A screen whose slide show shows one picture as soon as it starts.
class OnePictureScreen final : public companion::ScreenSource {
public:
    std::expected<void, std::string> start(std::function<void(companion::ScreenShot)> shot) override {
        // The shot is delivered before start() returns. The test expects these same bytes at the
        // phone, so both places must change together.
        shot(companion::Slide{{0xff, 0xd8, 'p', 'i', 'c', 0xff, 0xd9}, 4, 3, {}});
        return {};
    }
    void stop() override {}
    void key_sent() override {}
};

TEST_F(CompanionAgainstRelay, ASharedSlideReachesThePhoneSealedThroughTheRelay) {
    using namespace companion::slides;
    TestRelay relay(test_config(5000));
    auto consent = std::make_shared<AllowingConsent>();
    const std::string ca = read_file(test_ca_dir() + "/ca.pem");
    // Installed before the session starts. The relay is captured by reference and must outlive
    // every call of this function; the consent and the CA text are copied in.
    state->share_slides([&relay, consent, ca](const companion::CloudSession& session) {
        auto share_client = std::make_shared<companion::HttpsRelayClient>(
            relay.origin(), std::make_unique<companion::HttpsClient>(ca));
        return SlideShare::start(session, share_client, consent,
                                 [] { return std::make_unique<OnePictureScreen>(); });
    });
    const auto view = start(relay);
    ASSERT_TRUE(view.has_value()) << view.error();
    ASSERT_TRUE(app->wait_for("connected", 10s));

    Client phone(relay);
    const auto paired = phone.post("/api/relay/pair", nlohmann::json{{"code", view->code}}.dump());
    ASSERT_EQ(paired.status, 200);
    const std::string url = paired.json().at("remoteUrl");
    const auto id = url.substr(url.find("/r/") + 3, url.find('#') - url.find("/r/") - 3);
    const auto token = url.substr(url.find('#') + 1);
    const std::string page = "page-1";
    // Posts a JSON object with one member, the kind, whose value is the bytes in base64url.
    const auto share = [&](const char* kind, std::span<const std::uint8_t> bytes) {
        return phone.post("/api/relay/share?session=" + id + "&phone=" + page,
                          nlohmann::json{{kind, to_base64url(bytes)}}.dump(), token);
    };
    // Number of the last message received; sending it with each fetch asks only for something
    // newer.
    std::uint64_t after = 0;
    // The slot's next message, waited for through held fetches.
    const auto next = [&]() -> std::optional<Bytes> {
        // 204 means nothing new came during this fetch, so it is tried again, four times at most.
        // Any other status except 200 gives up at once.
        for (int fetch = 0; fetch < 4; ++fetch) {
            const auto res = phone.get(
                "/api/relay/frame?session=" + id + "&phone=" + page + "&after=" + std::to_string(after), token);
            if (res.status == 200) {
                after = std::stoull(res.headers.at("x-frame"));
                return Bytes(res.body.begin(), res.body.end());
            }
            if (res.status != 204) return std::nullopt;
        }
        return std::nullopt;
    };

    // The phone's key pair; this local hides the fixture's `keys`, which is the keyboard.
    auto keys = KeyPair::make();
    ASSERT_TRUE(keys);
    // The phone commits to its public point before it sees the companion's key and reveals the
    // point only afterwards, so it cannot pick a key to suit the one it received.
    ASSERT_EQ(share("commit", commitment(keys->point())).status, 202);
    const auto key = next();
    ASSERT_TRUE(key);
    auto channel = PhoneChannel::agree(*keys, *key, id, page);
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_EQ(share("offer", keys->point()).status, 202);

    // "sharing" may already be replaced by the picture: the slot keeps the latest.
    std::optional<PhoneChannel::Opened> opened;
    while (!opened || opened->kind != PhoneChannel::Opened::Kind::frame) {
        const auto message = next();
        ASSERT_TRUE(message);
        auto open = channel->open(*message);
        ASSERT_TRUE(open) << open.error();
        if (open->kind == PhoneChannel::Opened::Kind::state) {
            EXPECT_EQ(open->state, "sharing");
        }
        opened = std::move(*open);
    }
    EXPECT_EQ(opened->image, (Bytes{0xff, 0xd8, 'p', 'i', 'c', 0xff, 0xd9}));
    // One question was asked, and its words equal the fingerprint the phone worked out on its own
    // side of the exchange.
    EXPECT_EQ(consent->asked(), (std::vector<std::string>{channel->fingerprint()}));

    ASSERT_EQ(share("sealed", channel->seal_state("stop")).status, 202);
    const auto stopped = next();
    ASSERT_TRUE(stopped);
    // The screen shows a single picture, so no further frame can come between the stop and this
    // reply.
    auto last = channel->open(*stopped);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->state, "stopped");
    // The relay is a local and goes away before the fixture does, so the poll task has to end
    // first.
    retire();
}

TEST_F(CompanionAgainstRelay, SessionEndOnTheRelayEndsThePollLoop) {
    // The hold of 600000 ms is far beyond the 1500 ms session and the 20 s wait, so only the end
    // of the session can answer the poll in time.
    auto config = test_config(10 * 60 * 1000);
    config.store.session_ttl_ms = 1500;
    TestRelay relay(config);
    const auto view = start(relay);
    ASSERT_TRUE(view.has_value()) << view.error();
    // The held poll is answered when the session ends, and the loop stops there.
    ASSERT_TRUE(app->wait_for("expired", 20s));
    // Joined without moving the generation, unlike retire(): this returns only if the loop stopped
    // by itself.
    runtime->join();
    EXPECT_EQ(app->events(), (std::vector{relay_status("connected", "Cloud remote is ready"),
                                          relay_status("expired", "Session expired")}));
    EXPECT_TRUE(keyboard->posted().empty());
}

}  // namespace
}  // namespace relay::testing
