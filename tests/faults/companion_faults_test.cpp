// The companion's poll loop against a real relay over TLS, with the line
// between them broken on purpose: the relay gone and back, the relay hung, an
// impostor behind the relay's address, the wall clock moved. Only the keyboard
// is a recording one; everything else is the real thing on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fault_proxy.hpp"
#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "nginx_process.hpp"
#include "redis_fixture.hpp"
#include "relay_process.hpp"
#include "support/tls_test_server.hpp"
#include "test_relay.hpp"

namespace vavezev::faults {
namespace {

using namespace std::chrono_literals;
using Posted = companion::keyboard::RecordingBackend::Posted;

constexpr auto deadline = 30s;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Event {
    std::string status;
    std::string message;
};

// The events the poll task emits, waitable from the test thread.
class EventLog final : public companion::AppHandle {
public:
    void emit(std::string_view, const std::string& json_payload) override {
        const auto payload = nlohmann::json::parse(json_payload);
        {
            std::lock_guard lock(mutex_);
            events_.push_back({payload.at("status"), payload.at("message")});
        }
        changed_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::size_t count(std::string_view status) const {
        std::lock_guard lock(mutex_);
        return count_locked(status);
    }

    // Waits until at least `n` events with `status` have been emitted.
    bool wait_for(std::string_view status, std::size_t n = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_locked(status) >= n; });
    }

private:
    std::size_t count_locked(std::string_view status) const {
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.status == status; }));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// Real threads and real sleeps. The wall clock can be moved by the test, the
// delays asked for are recorded, and a sleep ends early once the test is over.
class TestRuntime final : public companion::Runtime {
public:
    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(task));
    }

    void sleep_for(std::chrono::milliseconds delay) override {
        std::unique_lock lock(mutex_);
        delays_.push_back(delay);
        changed_.notify_all();
        changed_.wait_for(lock, delay, [&] { return finishing_; });
    }

    std::uint64_t now_ms() override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return static_cast<std::uint64_t>(ms + offset_ms_.load());
    }

    void move_clock(std::int64_t by_ms) { offset_ms_ += by_ms; }

    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

    // Waits until a delay of `delay` has been asked for after the first `skip` delays.
    bool wait_for_delay(std::chrono::milliseconds delay, std::size_t skip) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return delays_.size() > skip && std::find(delays_.begin() + static_cast<std::ptrdiff_t>(skip),
                                                      delays_.end(), delay) != delays_.end();
        });
    }

    void finish() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            threads.swap(threads_);
        }
        changed_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    std::vector<std::chrono::milliseconds> delays_;
    std::atomic<std::int64_t> offset_ms_{0};
    bool finishing_ = false;
};

const std::filesystem::path relay_ca_dir = RELAY_TEST_CA_DIR;
const std::filesystem::path other_ca_dir = FAULTS_OTHER_CA_DIR;

class CompanionFaults : public ::testing::Test {
protected:
    void TearDown() override {
        // Retire the task, cut its line so that a request under way ends, and wait for it.
        state->generation.fetch_add(1);
        if (proxy) proxy->go_down();
        if (front) front.reset();
        runtime->finish();
    }

    // A relay that holds polls for `hold`, reached through the proxy.
    void start_relay(std::chrono::milliseconds hold) {
        relay = std::make_unique<relay::testing::TestRelay>(relay::testing::test_config(hold.count()));
        proxy = std::make_unique<FaultProxy>(relay->port());
    }

    std::string origin() const {
        return "https://localhost:" + std::to_string(front_port != 0 ? front_port : proxy->port());
    }

    // Starts a session the way the application does, on a client that gives up after `timeout`.
    void start_session(std::chrono::milliseconds timeout) {
        auto https = std::make_unique<companion::HttpsClient>(read_file(relay_ca_dir / "ca.pem"), timeout);
        auto client = std::make_shared<companion::HttpsRelayClient>(origin(), std::move(https));
        const auto view = companion::start_session(app, state, runtime, keys, client);
        ASSERT_TRUE(view.has_value()) << view.error();
        const auto& url = view->remoteUrl;
        const auto id_at = url.find("/r/") + 3;
        const auto hash = url.find('#');
        session_id = url.substr(id_at, hash - id_at);
        phone_token = url.substr(hash + 1);
        expires_at = view->expiresAt;
        ASSERT_TRUE(app->wait_for("connected"));
    }

    // The phone's tap, sent straight to the relay as the phone would.
    void tap(const std::string& action) { tap_at(relay->port(), action); }
    void tap_at(std::uint16_t relay_port, const std::string& action) {
        relay::testing::Client phone(relay_port, true);
        const auto res = phone.post("/api/relay/command?session=" + session_id,
                                    nlohmann::json{{"action", action}}.dump(), phone_token);
        ASSERT_EQ(res.status, 202) << res.body;
    }

    std::string poll_failure_text() const {
        return "error sending request for url (" + origin() + "/api/relay/poll?session=" + session_id + ")";
    }

    // Every "reconnecting" event carries the sending failure, and the delays
    // after the failures in a row grow by 400 ms and fall back to 350 ms.
    void expect_backoff_then_recovery() {
        for (const auto& e : app->events()) {
            if (e.status == "reconnecting") {
                EXPECT_EQ(e.message, poll_failure_text());
            }
        }
        const auto delays = runtime->delays();
        const auto first = std::find_if(delays.begin(), delays.end(), [](auto d) { return d != 350ms; });
        ASSERT_NE(first, delays.end());
        auto it = first;
        for (int n = 1; it != delays.end() && *it != 350ms; ++it, ++n) {
            EXPECT_EQ(*it, 400ms * std::min(n, 10)) << "delay after failure " << n;
        }
        EXPECT_GE(it - first, 2) << "at least two failures in a row";
        ASSERT_NE(it, delays.end()) << "the loop went back to 350 ms";
        EXPECT_TRUE(std::all_of(it, delays.end(), [](auto d) { return d == 350ms; }));
    }

    std::shared_ptr<EventLog> app = std::make_shared<EventLog>();
    std::shared_ptr<companion::RelayState> state = std::make_shared<companion::RelayState>();
    std::shared_ptr<TestRuntime> runtime = std::make_shared<TestRuntime>();
    std::shared_ptr<companion::keyboard::RecordingBackend> keyboard =
        std::make_shared<companion::keyboard::RecordingBackend>();
    std::shared_ptr<const companion::Keyboard> keys = std::make_shared<companion::Keyboard>(keyboard);
    std::unique_ptr<relay::testing::TestRelay> relay;
    std::unique_ptr<FaultProxy> proxy;
    // nginx in front of relays that share a Redis; the companion reaches them through it.
    std::unique_ptr<NginxProcess> front;
    std::uint16_t front_port = 0;
    std::string session_id;
    std::string phone_token;
    std::uint64_t expires_at = 0;
};

TEST_F(CompanionFaults, RelayGoneMidSessionIsRetriedWithGrowingDelaysAndTheSessionGoesOn) {
    start_relay(1000ms);
    start_session(10s);
    tap("next");
    ASSERT_TRUE(app->wait_for("command"));

    // Gone while a poll is held open: the held poll and every later one fail.
    proxy->go_down();
    ASSERT_TRUE(app->wait_for("reconnecting", 3));
    proxy->come_up();
    const auto failures = runtime->delays().size();
    ASSERT_TRUE(runtime->wait_for_delay(350ms, failures));

    tap("previous");
    ASSERT_TRUE(app->wait_for("command", 2));
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}, {123, true}, {123, false}}));
    EXPECT_EQ(app->events().front().status, "connected");
    EXPECT_EQ(app->events().back().message, "Previous slide received");
    EXPECT_EQ(app->count("expired"), 0U);
    EXPECT_EQ(state->generation.load(), 1U) << "no new session was started";
    expect_backoff_then_recovery();
}

TEST_F(CompanionFaults, RelayKilledAndStartedAgainOnItsStateFolderTakesTheSessionBack) {
    const auto state_dir = std::filesystem::path(::testing::TempDir()) /
                           ("faults-relay-state-" + std::to_string(::getpid()));
    std::filesystem::remove_all(state_dir);
    const std::vector<std::string> args{"--hold", "1", "--state-dir", state_dir.string()};
    auto first = std::make_unique<RelayProcess>(RELAY_PROGRAM, relay_ca_dir.string(), args);
    proxy = std::make_unique<FaultProxy>(first->port());
    start_session(10s);
    tap_at(first->port(), "next");
    ASSERT_TRUE(app->wait_for("command"));

    // Killed while a poll is held: nothing is written on the way out.
    first->kill();
    ASSERT_TRUE(app->wait_for("reconnecting", 3));
    RelayProcess second(RELAY_PROGRAM, relay_ca_dir.string(), args);
    EXPECT_NE(second.start_log().find("1 session read back"), std::string::npos) << second.start_log();
    proxy->set_upstream(second.port());
    const auto failures = runtime->delays().size();
    ASSERT_TRUE(runtime->wait_for_delay(350ms, failures));

    // The same session, the same tokens: the phone's next tap turns the slide.
    tap_at(second.port(), "previous");
    ASSERT_TRUE(app->wait_for("command", 2));
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}, {123, true}, {123, false}}));
    EXPECT_EQ(app->events().back().message, "Previous slide received");
    EXPECT_EQ(app->count("expired"), 0U);
    EXPECT_EQ(state->generation.load(), 1U) << "no new session was started";
    expect_backoff_then_recovery();
    std::filesystem::remove_all(state_dir);
}

TEST_F(CompanionFaults, RelayStartedAgainWithoutItsStateIsReportedAndRetriedWithoutGivingUp) {
    start_relay(1000ms);
    start_session(10s);
    // A new relay behind the same address, with a key and sessions of its
    // own (no state folder, or another one): it does not know this session.
    relay::testing::TestRelay restarted(relay::testing::test_config(1000));
    proxy->set_upstream(restarted.port());
    proxy->go_down();
    proxy->come_up();

    // The poll held when the line was cut fails to complete; every later one
    // reaches the new relay and is refused.
    ASSERT_TRUE(app->wait_for("reconnecting", 4));
    std::size_t refused = 0;
    for (const auto& e : app->events()) {
        if (e.status != "reconnecting") continue;
        if (e.message == "Cloud returned 401 Unauthorized") {
            ++refused;
        } else {
            EXPECT_EQ(refused, 0U) << "only the cut poll fails otherwise";
            EXPECT_EQ(e.message, poll_failure_text());
        }
    }
    EXPECT_GE(refused, 3U);
    const auto delays = runtime->delays();
    const auto first = std::find_if(delays.begin(), delays.end(), [](auto d) { return d != 350ms; });
    ASSERT_GE(delays.end() - first, 3);
    EXPECT_EQ(std::vector(first, first + 3), (std::vector<std::chrono::milliseconds>{400ms, 800ms, 1200ms}));
    EXPECT_EQ(app->count("expired"), 0U);
}

TEST_F(CompanionFaults, RelayThatAcceptsAndNeverAnswersTimesOutAndTheLoopGoesOn) {
    // Held polls end well before the client's own timeout.
    start_relay(200ms);
    start_session(1000ms);

    proxy->freeze();
    ASSERT_TRUE(app->wait_for("reconnecting", 2));
    proxy->thaw();
    const auto failures = runtime->delays().size();
    ASSERT_TRUE(runtime->wait_for_delay(350ms, failures));

    tap("end");
    ASSERT_TRUE(app->wait_for("command"));
    EXPECT_EQ(app->events().back().message, "End received");
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{119, true}, {119, false}}));
    expect_backoff_then_recovery();
}

TEST_F(CompanionFaults, ServerWithAnUntrustedCertificateGetsNoPollAndTheRealRelayIsFoundAgain) {
    start_relay(1000ms);
    start_session(10s);
    companion::testing::TlsTestServer impostor{other_ca_dir / "server.pem", other_ca_dir / "server.key"};

    proxy->set_upstream(impostor.port());
    proxy->go_down();
    proxy->come_up();
    // The cut poll, then two refused handshakes: by the second the impostor
    // has long noted the first.
    ASSERT_TRUE(app->wait_for("reconnecting", 3));
    // The handshake failed before a request was written: the token never left.
    EXPECT_TRUE(impostor.requests().empty());
    EXPECT_GE(impostor.failed_handshakes(), 1);

    proxy->set_upstream(relay->port());
    const auto failures = runtime->delays().size();
    ASSERT_TRUE(runtime->wait_for_delay(350ms, failures));
    tap("blank");
    ASSERT_TRUE(app->wait_for("command"));
    EXPECT_EQ(app->events().back().message, "Black screen received");
    expect_backoff_then_recovery();
}

TEST_F(CompanionFaults, ClockSetBackKeepsPollingAndSetPastTheExpiryEndsTheSession) {
    start_relay(1000ms);
    start_session(10s);

    runtime->move_clock(-std::int64_t{24} * 60 * 60 * 1000);
    tap("start");
    ASSERT_TRUE(app->wait_for("command"));
    EXPECT_EQ(app->events().back().message, "Start received");

    const auto now = runtime->now_ms();
    runtime->move_clock(static_cast<std::int64_t>(expires_at - now) + 1000);
    ASSERT_TRUE(app->wait_for("expired"));
    const auto events = app->events();
    EXPECT_EQ(events.back().message, "Session expired");
    EXPECT_EQ(app->count("reconnecting"), 0U);
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{115, true}, {115, false}}));
}

// Relays sharing a Redis behind nginx, as relay/deploy/ sets them up (its
// nginx sample's upstream and location, the second relay as a backup so that
// every poll goes to the first): the relay holding the companion's poll is
// killed; the companion carries on through the other with the same session,
// and the next tap arrives.
TEST_F(CompanionFaults, RelayKilledBehindNginxTheNextTapArrivesThroughAnother) {
    relay::testing::RedisServer redis;
    const auto key_dir = std::filesystem::path(::testing::TempDir()) / ("relay-shared-key-" + std::to_string(::getpid()));
    std::filesystem::remove_all(key_dir);
    std::filesystem::create_directories(key_dir);
    std::filesystem::permissions(key_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    front_port = relay::testing::free_port();
    const std::vector<std::string> args{"--redis", redis.url(), "--key-file", (key_dir / "key").string(),
                                        "--trust-proxy", "--hold", "5", "--public-origin", origin()};
    auto first = std::make_unique<RelayProcess>(RELAY_PROGRAM, relay_ca_dir.string(), args, false);
    RelayProcess second(RELAY_PROGRAM, relay_ca_dir.string(), args, false);
    const auto servers = "    server 127.0.0.1:" + std::to_string(first->port()) + " max_fails=1 fail_timeout=5s;\n" +
                         "    server 127.0.0.1:" + std::to_string(second.port()) + " backup;\n";
    front = std::make_unique<NginxProcess>(
        sample_upstream(NGINX_SAMPLE, servers) + "\nserver {\n  listen 127.0.0.1:@PORT@ ssl;\n  ssl_certificate " +
            (relay_ca_dir / "server.pem").string() + ";\n  ssl_certificate_key " + (relay_ca_dir / "server.key").string() +
            ";\n" + sample_location(NGINX_SAMPLE) + "\n}",
        front_port);
    start_session(15s);
    const auto through_front = [&](const std::string& action) {
        relay::testing::Client phone(front_port, true);
        const auto res = phone.post("/api/relay/command?session=" + session_id,
                                    nlohmann::json{{"action", action}}.dump(), phone_token);
        ASSERT_EQ(res.status, 202) << res.body << front->error_log();
    };
    through_front("next");
    ASSERT_TRUE(app->wait_for("command", 1));

    first->kill();
    through_front("previous");
    ASSERT_TRUE(app->wait_for("command", 2)) << front->error_log();
    EXPECT_EQ(app->count("expired"), 0u);
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}, {123, true}, {123, false}}));
    relay::testing::Client phone(front_port, true);
    const auto status = phone.get("/api/relay/status?session=" + session_id, phone_token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json().at("delivered"), 2);
    std::filesystem::remove_all(key_dir);
}

}  // namespace
}  // namespace vavezev::faults
