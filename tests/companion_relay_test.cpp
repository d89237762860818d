// The companion core's own relay client and poll loop against this relay over
// TLS: a tap on the phone becomes a key stroke and a "command" event.
#include "test_relay.hpp"

#include "core/https_client.hpp"
#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "support/recording_app.hpp"

#include <gtest/gtest.h>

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

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CompanionAgainstRelay : ::testing::Test {
    std::expected<companion::SessionView, std::string> start(TestRelay& relay) {
        auto client = std::make_shared<companion::HttpsRelayClient>(
            relay.origin(), std::make_unique<companion::HttpsClient>(read_file(test_ca_dir() + "/ca.pem")));
        return companion::start_session(app, state, runtime, keys, client);
    }

    // Retires the poll task and waits for it to end.
    void retire() {
        ++state->generation;
        runtime->join();
    }

    std::shared_ptr<companion::keyboard::RecordingBackend> keyboard =
        std::make_shared<companion::keyboard::RecordingBackend>();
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
    EXPECT_EQ(url, view->remoteUrl);
    const auto id = url.substr(url.find("/r/") + 3, url.find('#') - url.find("/r/") - 3);
    const auto token = url.substr(url.find('#') + 1);
    ASSERT_EQ(phone.post("/api/relay/command?session=" + id, R"({"action":"next"})", token).status, 202);

    ASSERT_TRUE(app->wait_for("command", 20s));
    retire();
    EXPECT_EQ(app->events(), (std::vector{relay_status("connected", "Cloud remote is ready"),
                                          relay_status("command", "Next slide received")}));
    using Posted = companion::keyboard::RecordingBackend::Posted;
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}}));

    const auto status = phone.get("/api/relay/status?session=" + id, token).json();
    EXPECT_EQ(status.at("delivered"), 1);
    EXPECT_TRUE(status.at("companionSeenAt").is_number_unsigned());
}

TEST_F(CompanionAgainstRelay, SessionEndOnTheRelayEndsThePollLoop) {
    auto config = test_config(10 * 60 * 1000);
    config.store.session_ttl_ms = 1500;
    TestRelay relay(config);
    const auto view = start(relay);
    ASSERT_TRUE(view.has_value()) << view.error();
    // The held poll is answered when the session ends, and the loop stops there.
    ASSERT_TRUE(app->wait_for("expired", 20s));
    runtime->join();
    EXPECT_EQ(app->events(), (std::vector{relay_status("connected", "Cloud remote is ready"),
                                          relay_status("expired", "Session expired")}));
    EXPECT_TRUE(keyboard->posted().empty());
}

}  // namespace
}  // namespace relay::testing
