// Several relays sharing their sessions in a real redis-server: a session
// made on one, paired on a second, its command sent to a third and taken by
// a poll held on the first; limits counted across relays; keys that end with
// what they describe and never hold a secret; Redis lost and back while a
// session runs; the slide on the phone across relays.
#include "nginx_process.hpp"
#include "redis_fixture.hpp"
#include "relay_process.hpp"
#include "test_relay.hpp"
#include "logic/session_rules.hpp"
#include "logic/sessions.hpp"
#include "redis/redis_sessions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Waits for `done` to hold, up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A redis-server, a key file, and relays that share them.
class SharedRelays : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("relay-shared-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    void TearDown() override {
        relays.clear();
        redis.reset();
        std::filesystem::remove_all(dir_);
    }

    RelayConfig config(std::uint64_t hold_ms = 5000) {
        auto c = test_config(hold_ms);
        c.redis = redis::parse_url(redis->url()).value();
        c.key_file = dir_ / "key";
        c.redis_link.timeouts.reply = 500ms;
        c.redis_link.backoff.first = 20ms;
        c.redis_link.backoff.longest = 200ms;
        return c;
    }
    void start(std::size_t n, const RelayConfig& c) {
        for (std::size_t i = 0; i < n; ++i) relays.push_back(std::make_unique<TestRelay>(c, false));
    }
    std::string all_of_redis() {
        std::string all;
        for (const auto& key : split(redis->command({"KEYS", "*"}))) {
            const auto type = redis->command({"TYPE", key});
            all += key + " ";
            if (type == "string") all += redis->command({"GET", key});
            if (type == "hash") all += redis->command({"HGETALL", key});
            if (type == "list") all += redis->command({"LRANGE", key, "0", "-1"});
            if (type == "zset") all += redis->command({"ZRANGE", key, "0", "-1"});
            all += "\n";
        }
        return all;
    }
    static std::vector<std::string> split(const std::string& lines) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < lines.size()) {
            const auto end = lines.find('\n', start);
            out.push_back(lines.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }

    // Scripts run (by digest or by text) since the statistics were last reset.
    long script_runs() {
        long runs = 0;
        for (const auto& line : split(redis->command({"INFO", "commandstats"}))) {
            for (const std::string name : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
                if (line.starts_with(name)) runs += std::stol(line.substr(name.size()));
            }
        }
        return runs;
    }

    std::unique_ptr<RedisServer> redis = std::make_unique<RedisServer>();
    std::vector<std::unique_ptr<TestRelay>> relays;
    std::filesystem::path dir_;
};

const std::string command_body = R"({"action":"next"})";

TEST_F(SharedRelays, MadeOnOnePairedOnAnotherCommandFromAThirdWakesThePollOnTheFirst) {
    start(3, config());
    Client first(*relays[0]), second(*relays[1]), third(*relays[2]);
    const auto s = create_session(first);

    const auto paired = second.post("/api/relay/pair", R"({"code":")" + s.code + R"("})");
    ASSERT_EQ(paired.status, 200) << paired.body;
    // The same session's page, at the origin of the relay asked, with a
    // phone token of this pairing's own that every relay takes.
    const std::string url = paired.json().at("remoteUrl");
    EXPECT_EQ(page_of(url).substr(url.find("/r/")), page_of(s.remote_url).substr(s.remote_url.find("/r/")));
    const auto paired_token = token_of(url);
    EXPECT_NE(paired_token, s.phone_token);

    // The companion's poll is held on the first relay.
    auto poll = std::async(std::launch::async, [&] {
        Client companion(*relays[0]);
        return companion.get(s.poll_target(), s.companion_token);
    });
    ASSERT_TRUE(eventually([&] { return relays[0]->server().held_polls() == 1; }));
    // A phone asking the second relay sees the companion there.
    const auto seen = second.get(s.status_target(), s.phone_token);
    ASSERT_EQ(seen.status, 200);
    EXPECT_FALSE(seen.json().at("companionSeenAt").is_null());

    const auto sent = third.post(s.command_target(), command_body, paired_token);
    ASSERT_EQ(sent.status, 202) << sent.body;
    EXPECT_EQ(sent.json().at("seq"), 1);
    const auto taken = poll.get();
    ASSERT_EQ(taken.status, 200);
    EXPECT_EQ(taken.json().at("command"), "next") << "the held poll was not woken by the other relay's command";

    // The phone's delivery shows on every relay.
    for (auto* c : {&first, &second, &third}) {
        const auto status = c->get(s.status_target(), s.phone_token);
        EXPECT_EQ(status.json().at("delivered"), 1);
        EXPECT_EQ(status.json().at("queued"), 1);
        EXPECT_EQ(status.json().at("phones"), 1) << "the phone that paired and tapped";
    }
    // A phone that waits for its tap on one relay hears of its delivery from another.
    auto waiting = std::async(std::launch::async, [&] {
        Client phone(*relays[1]);
        return phone.post(s.command_target() + "&wait=1", command_body, s.phone_token);
    });
    ASSERT_TRUE(eventually([&] { return relays[1]->server().held_phone_requests() == 1; }));
    const auto next = third.get(s.poll_target(), s.companion_token);
    EXPECT_EQ(next.json().at("command"), "next");
    const auto answered = waiting.get();
    EXPECT_EQ(answered.status, 202);
    EXPECT_EQ(answered.json().at("delivered"), true);

    // Wrong or swapped tokens are refused on every relay.
    EXPECT_EQ(second.get(s.poll_target(), s.phone_token).status, 401);
    EXPECT_EQ(third.post(s.command_target(), command_body, s.companion_token).status, 401);
}

// The phone on one relay, the companion's poll held on another: the phone's
// request hears that its tap was taken when the companion takes it, also
// when the other relay announces it before this one has begun to wait (a
// missed announcement would leave it waiting the whole 10 s hold).
TEST_F(SharedRelays, APhoneHearsOfItsTapTakenOnAnotherRelay) {
    auto c = config(20000);
    c.handler.command_hold_ms = 10000;
    start(2, c);
    Client phone(*relays[1]);
    const auto s = create_session(phone);
    for (int tap = 1; tap <= 20; ++tap) {
        SCOPED_TRACE(tap);
        auto poll = std::async(std::launch::async, [&] {
            Client companion(*relays[0]);
            return companion.get(s.poll_target(), s.companion_token);
        });
        ASSERT_TRUE(eventually([&] { return relays[0]->server().held_polls() == 1; }));
        const auto started = std::chrono::steady_clock::now();
        const auto sent = phone.post(s.command_target() + "&wait=1", command_body, s.phone_token);
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(sent.status, 202) << sent.body;
        EXPECT_EQ(sent.json().at("delivered"), true);
        EXPECT_LT(waited, 5s) << "the phone heard of its tap only at the end of the hold";
        EXPECT_EQ(poll.get().json().at("command"), "next");
    }
}

TEST_F(SharedRelays, LimitsAreCountedAcrossRelays) {
    auto c = config();
    c.store.sessions_per_client_per_minute = 3;
    c.store.pair_failures_per_client_per_minute = 2;
    c.store.phones_per_code = 2;
    start(3, c);
    std::vector<std::unique_ptr<Client>> clients;
    for (auto& r : relays) clients.push_back(std::make_unique<Client>(*r));

    std::vector<TestSession> made;
    for (int i = 0; i < 3; ++i) made.push_back(create_session(*clients[i]));
    const auto fourth = clients[0]->post("/api/relay/sessions", "{}");
    EXPECT_EQ(fourth.status, 429) << "a fourth session in a minute, made on another relay";

    // A code pairs two phones, wherever they ask.
    const std::string code = R"({"code":")" + made[0].code + R"("})";
    EXPECT_EQ(clients[1]->post("/api/relay/pair", code).status, 200);
    EXPECT_EQ(clients[2]->post("/api/relay/pair", code).status, 200);
    EXPECT_EQ(clients[0]->post("/api/relay/pair", code).status, 404) << "a third phone paired";

    // Two wrong codes in a minute in all (the third phone above was one), then 429 everywhere.
    EXPECT_EQ(clients[1]->post("/api/relay/pair", R"({"code":"ZZZZZZ"})").status, 404);
    EXPECT_EQ(clients[2]->post("/api/relay/pair", R"({"code":"ZZZZZZ"})").status, 429);
    EXPECT_EQ(clients[0]->post("/api/relay/pair", code).status, 429);
}

TEST_F(SharedRelays, KeysEndWithTheirSessionAndHoldNoSecret) {
    auto c = config(0);
    c.store.session_ttl_ms = 1500;
    c.store.first_poll_ms = 1000;
    start(2, c);
    Client a(*relays[0]), b(*relays[1]);
    const auto polled = create_session(a);
    const auto never_polled = create_session(b);
    ASSERT_EQ(a.get(polled.poll_target(), polled.companion_token).status, 200);
    ASSERT_EQ(b.post(polled.command_target(), command_body, polled.phone_token).status, 202);
    ASSERT_EQ(b.get(polled.status_target() + "&phone=page-one-1234", polled.phone_token).status, 200);
    ASSERT_EQ(a.post("/api/relay/pair", R"({"code":")" + polled.code + R"("})").status, 200);

    // Neither a token nor a code is anywhere in Redis.
    const auto all = all_of_redis();
    for (const auto* secret : {&polled.companion_token, &polled.phone_token, &polled.code,
                               &never_polled.companion_token, &never_polled.phone_token, &never_polled.code}) {
        EXPECT_EQ(all.find(*secret), std::string::npos) << "a secret kept in Redis:\n" << all;
    }
    // Every key of a session ends by itself, no later than the session.
    for (const auto& key : split(redis->command({"KEYS", "vz:*"}))) {
        const auto ttl = std::stoll(redis->command({"PTTL", key}));
        EXPECT_GT(ttl, 0) << key << " never ends";
        EXPECT_LE(ttl, 60'000) << key;
        if (key.find(polled.id) != std::string::npos || key.find(never_polled.id) != std::string::npos) {
            EXPECT_LE(ttl, 1500) << key << " outlives its session";
        }
    }
    // The session never polled ends first, then the other; their keys go with them.
    ASSERT_TRUE(eventually([&] { return a.get(never_polled.status_target(), never_polled.phone_token).status == 401; }));
    EXPECT_EQ(a.get(polled.status_target(), polled.phone_token).status, 200);
    ASSERT_TRUE(eventually([&] { return b.get(polled.status_target(), polled.phone_token).status == 401; }));
    ASSERT_TRUE(eventually([&] {
        return redis->command({"KEYS", "vz:[sqpc]:*"}).empty();
    })) << redis->command({"KEYS", "*"});
}

// A session whose code was indexed the way the version before kept it (a key
// of its own per code, vz:c:<tag>, where now 256 hashes by the tag's first two
// hex digits keep them) still pairs: a rolling upgrade loses no typed code.
TEST_F(SharedRelays, ACodeIndexedByTheVersionBeforeStillPairs) {
    start(1, config(0));
    Client a(*relays[0]);
    const auto s = create_session(a);
    std::string tag, bucket;
    for (const auto& key : split(redis->command({"KEYS", "vz:c:*"}))) {
        const auto entries = split(redis->command({"HGETALL", key}));
        for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
            if (entries[i + 1] == s.id) tag = entries[i], bucket = key;
        }
    }
    ASSERT_EQ(tag.size(), 16u) << all_of_redis();
    EXPECT_EQ(bucket, "vz:c:" + tag.substr(0, 2));
    redis->command({"HDEL", bucket, tag});
    redis->command({"SET", "vz:c:" + tag, s.id, "PX", "60000"});
    const auto paired = a.post("/api/relay/pair", R"({"code":")" + s.code + R"("})");
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string url = paired.json().at("remoteUrl");
    EXPECT_EQ(page_of(url).substr(url.find("/r/")), page_of(s.remote_url).substr(s.remote_url.find("/r/")));
}

// Whoever can write to Redis but has not the relays' key cannot put a command
// before a companion: every queued command carries a seal of its session,
// send time and word under the key, and a relay that takes one checks the
// seal, the word and that it was not sent from the future.
TEST_F(SharedRelays, ACommandQueuedInRedisWithoutTheKeyNeverReachesTheCompanion) {
    start(1, config(0));
    Client client(*relays[0]);
    const auto s = create_session(client);
    const auto other = create_session(client);
    ASSERT_EQ(client.get(s.poll_target(), s.companion_token).status, 200);
    ASSERT_EQ(client.get(other.poll_target(), other.companion_token).status, 200);
    const auto key = key_for(dir_ / "key", {});
    ASSERT_TRUE(key) << key.error();
    const auto sealed = [&](const std::string& id, std::uint64_t sent, const std::string& word) {
        const auto at = std::to_string(sent);
        return at + " " + word + " " + key->token(rules::command_purpose, id + " " + at + " " + word);
    };
    const auto now = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };

    // A real tap, queued and read back as Redis keeps it (not yet taken).
    ASSERT_EQ(client.post(other.command_target(), command_body, other.phone_token).status, 202);
    const auto genuine = redis->command({"LINDEX", "vz:q:" + other.id, "0"});
    ASSERT_EQ(std::count(genuine.begin(), genuine.end(), ' '), 2) << genuine;
    ASSERT_EQ(client.get(other.poll_target(), other.companion_token).json().at("command"), "next");

    const std::string word_changed = genuine.substr(0, genuine.find(' ')) + " end" +
                                     genuine.substr(genuine.rfind(' '));
    const struct {
        const char* what;
        std::string entry;
    } cases[] = {
        {"a command without a seal", std::to_string(now()) + " end"},
        {"an entry that is not a command", "end"},
        {"a seal made up", std::to_string(now()) + " end " + std::string(43, 'A')},
        {"another session's command", genuine},
        {"a sealed command with its word changed", word_changed},
        {"a word that is not a command, sealed", sealed(s.id, now(), "$(reboot)")},
        {"a send time a minute ahead, sealed", sealed(s.id, now() + 60'000, "end")},
    };
    for (const auto& c : cases) {
        redis->command({"RPUSH", "vz:q:" + s.id, c.entry});
        const auto poll = client.get(s.poll_target(), s.companion_token);
        ASSERT_EQ(poll.status, 200) << c.what;
        EXPECT_TRUE(poll.json().at("command").is_null()) << c.what << ": " << poll.body;
        EXPECT_EQ(redis->command({"LLEN", "vz:q:" + s.id}), "0") << c.what;
    }
    // The presenter's own tap still arrives.
    ASSERT_EQ(client.post(s.command_target(), command_body, s.phone_token).status, 202);
    EXPECT_EQ(client.get(s.poll_target(), s.companion_token).json().at("command"), "next");
}

// Redis stops and comes back (with what it had written) under a running
// session: meanwhile requests are answered 503 with a JSON body, a held poll
// ends cleanly, no command is acknowledged; afterwards the same session
// carries on through every relay without anyone starting it again.
TEST_F(SharedRelays, RedisLostAndBackWhileASessionRuns) {
    redis = std::make_unique<RedisServer>(RedisLogin{"", "", true, {}});
    start(2, config());
    Client a(*relays[0]), b(*relays[1]);
    const auto s = create_session(a);
    ASSERT_EQ(b.post(s.command_target(), command_body, s.phone_token).status, 202);
    ASSERT_EQ(a.get(s.poll_target(), s.companion_token).json().at("command"), "next");

    auto held = std::async(std::launch::async, [&] {
        Client companion(*relays[0]);
        return companion.get(s.poll_target(), s.companion_token);
    });
    ASSERT_TRUE(eventually([&] { return relays[0]->server().held_polls() == 1; }));
    redis->stop();
    const auto ended = held.get();
    EXPECT_EQ(ended.status, 200);
    EXPECT_TRUE(ended.json().at("command").is_null());

    for (auto* c : {&a, &b}) {
        const auto refused = c->post(s.command_target(), command_body, s.phone_token);
        EXPECT_EQ(refused.status, 503) << "a command acknowledged without Redis";
        EXPECT_EQ(refused.header("content-type"), "application/json");
        EXPECT_TRUE(refused.json().contains("error"));
        EXPECT_EQ(c->get(s.poll_target(), s.companion_token).status, 503);
        EXPECT_EQ(c->post("/api/relay/sessions", "{}").status, 503);
    }

    redis->start();
    ASSERT_TRUE(eventually([&] { return b.post(s.command_target(), command_body, s.phone_token).status == 202; }));
    // Each relay comes back by itself, in its own time.
    TestResponse taken;
    ASSERT_TRUE(eventually([&] {
        taken = a.get(s.poll_target(), s.companion_token);
        return taken.status == 200;
    }));
    EXPECT_EQ(taken.json().at("command"), "next");
    EXPECT_EQ(b.get(s.status_target(), s.phone_token).json().at("delivered"), 2);
    const auto log = relays[0]->log();
    EXPECT_NE(log.find("Redis (commands) lost"), std::string::npos) << log;
    EXPECT_NE(log.find("Redis (commands) is back"), std::string::npos) << log;
}

// Relays behind nginx with the deployment's sample (its upstream, with the
// test's ports, and its location), while Redis is away: phones and
// companions get the relay's own 503 (JSON, Retry-After) through nginx,
// never nginx's error page, for as long as it lasts, and are served again
// soon after Redis is back (nginx marked no relay as failed, and each relay
// tries Redis again at least once a second).
TEST_F(SharedRelays, BehindNginxRedisAwayIsTheRelaysOwn503AndServiceReturnsWithRedis) {
    redis = std::make_unique<RedisServer>(RedisLogin{"", "", true, {}});
    auto c = config();
    c.redis_link = {};  // the relay's own reconnection pauses
    start(2, c);
    const std::filesystem::path sample = std::filesystem::path(RELAY_DEPLOY_DIR) / "nginx-instances.conf";
    vavezev::faults::NginxProcess front(vavezev::faults::sample_upstream_on(sample, {relays[0]->port(), relays[1]->port()}) +
                                        "\nserver {\n  listen 127.0.0.1:@PORT@;\n" +
                                        vavezev::faults::sample_location(sample) + "\n}");
    const auto through_front = [&](auto ask) {
        Client client(front.port(), false);
        return ask(client);
    };
    Client creator(front.port(), false);
    const auto s = create_session(creator);
    const auto status = [&](Client& client) { return client.get(s.status_target(), s.phone_token); };
    const auto tap = [&](Client& client) { return client.post(s.command_target(), command_body, s.phone_token); };
    const auto poll = [&](Client& client) { return client.get(s.poll_target(), s.companion_token); };
    ASSERT_EQ(through_front(tap).status, 202);

    redis->stop();
    // Long enough for the relays' pauses between attempts to reach their longest.
    const auto away_until = std::chrono::steady_clock::now() + 4s;
    int asked = 0;
    while (std::chrono::steady_clock::now() < away_until) {
        for (const auto& ask : std::vector<std::function<TestResponse(Client&)>>{status, tap, poll}) {
            const auto refused = through_front(ask);
            ++asked;
            ASSERT_EQ(refused.status, 503) << "request " << asked << ": " << refused.body << front.error_log();
            EXPECT_EQ(refused.header("content-type"), "application/json");
            EXPECT_EQ(refused.header("retry-after"), "1");
            EXPECT_TRUE(refused.json().contains("error")) << refused.body;
        }
        std::this_thread::sleep_for(100ms);  // a phone's pace, not a wait for anything
    }

    redis->start();
    // Both relays serve again: nginx takes them in turn, so four answers in a
    // row come from both.
    TestResponse answered;
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < 4; ++i) {
            if ((answered = through_front(status)).status != 200) return false;
        }
        return true;
    }, 2000ms)) << answered.status << " " << answered.body << front.error_log();
    // The session lived through it: a new tap is taken (the one from before
    // the outage may have grown too old to hand out by now).
    ASSERT_EQ(through_front(tap).status, 202);
    const auto taken = through_front(poll);
    ASSERT_EQ(taken.status, 200);
    EXPECT_EQ(taken.json().at("command"), "next");
}

// A Redis restarted with the deployment's own settings (its append-only
// file, its users) replays every session, pairing and queued command: steps
// that write several keys are logged as transactions, which a Redis whose
// default user is switched off refused to replay.
TEST_F(SharedRelays, RedisRestartedWithTheDeploymentSettingsKeepsEverySession) {
    redis = std::make_unique<RedisServer>(
        RedisLogin{"relay", "test-password", true, std::filesystem::path(RELAY_DEPLOY_DIR) / "redis-relay.conf"});
    start(1, config());
    Client a(*relays[0]);
    const auto s = create_session(a);
    ASSERT_EQ(a.post("/api/relay/pair", R"({"code":")" + s.code + R"("})").status, 200);
    ASSERT_EQ(a.post(s.command_target(), command_body, s.phone_token).status, 202);
    ASSERT_EQ(a.get(s.poll_target(), s.companion_token).json().at("command"), "next");
    ASSERT_EQ(a.post(s.command_target(), R"({"action":"previous"})", s.phone_token).status, 202);

    redis->stop();
    redis->start();
    TestResponse taken;
    ASSERT_TRUE(eventually([&] {
        taken = a.get(s.poll_target(), s.companion_token);
        return taken.status == 200;
    })) << redis->log();
    EXPECT_EQ(taken.json().at("command"), "previous") << redis->log();
    const auto status = a.get(s.status_target(), s.phone_token);
    EXPECT_EQ(status.json().at("delivered"), 2);
    EXPECT_EQ(status.json().at("queued"), 2);
    // The code still pairs (its index was written with the session).
    EXPECT_EQ(a.post("/api/relay/pair", R"({"code":")" + s.code + R"("})").status, 200);
    EXPECT_EQ(redis->log().find("NOPERM"), std::string::npos) << redis->log();
}

// A primary, two replicas and three sentinels watching them, on loopback.
class SentinelGroup {
public:
    SentinelGroup() {
        servers.push_back(std::make_unique<RedisServer>());
        const auto first = servers[0]->port();
        for (int i = 0; i < 2; ++i) {
            servers.push_back(std::make_unique<RedisServer>(RedisLogin{}, RedisRole{.replica_of = first, .sentinel_of = 0}));
        }
        for (int i = 0; i < 3; ++i) {
            sentinels.push_back(std::make_unique<RedisServer>(RedisLogin{}, RedisRole{.replica_of = 0, .sentinel_of = first}));
        }
    }

    // Waits until both replicas have what the primary has, and every
    // sentinel knows both (it could not fail over to one otherwise).
    bool ready() {
        return eventually([&] { return servers[0]->replicated_to(2); }, 20s) &&
               eventually([&] {
                   return std::ranges::all_of(sentinels, [&](const auto& s) {
                       return !seen_by(*s, *servers[1]).empty() && !seen_by(*s, *servers[2]).empty();
                   });
               }, 30s);
    }

    // The server the sentinels name as the primary now.
    RedisServer& primary() const {
        const auto named = sentinels[0]->command({"SENTINEL", "get-master-addr-by-name", std::string(sentinel_primary_name)});
        const auto port = named.substr(named.find('\n') + 1);
        for (const auto& server : servers) {
            if (std::to_string(server->port()) == port) return *server;
        }
        throw std::runtime_error("the sentinels name no server of the test: " + named);
    }

    // Whether every sentinel has seen `replica` replicating `primary` lately
    // (it would not promote it otherwise, and might promote another).
    bool known_in_sync(const RedisServer& replica, const RedisServer& primary) const {
        return std::ranges::all_of(sentinels, [&](const auto& s) {
            const auto seen = seen_by(*s, replica);
            return seen.find("\nmaster-link-status\nok\n") != std::string::npos &&
                   seen.find("\nmaster-port\n" + std::to_string(primary.port()) + "\n") != std::string::npos;
        });
    }

    // What `sentinel` says of `replica` (its fields and values, a line
    // each), or nothing when it does not know it.
    static std::string seen_by(const RedisServer& sentinel, const RedisServer& replica) {
        const auto known = sentinel.command({"SENTINEL", "replicas", std::string(sentinel_primary_name)});
        const auto at = known.find("name\n127.0.0.1:" + std::to_string(replica.port()) + "\n");
        if (at == std::string::npos) return {};
        return known.substr(at, known.find("\nname\n", at + 1) - at);
    }

    redis::Address address() const {
        auto a = redis::parse_url("redis://" + std::string(sentinel_primary_name) + "/0").value();
        for (const auto& s : sentinels) a.sentinels.push_back({"127.0.0.1", s->port()});
        return a;
    }

    std::vector<std::unique_ptr<RedisServer>> servers;  // the first is the primary at the start
    std::vector<std::unique_ptr<RedisServer>> sentinels;
};

// A talk: a phone taps on one relay (the five words in turn, one tap at a
// time, never sent again) while the companion polls through another; what
// each tap got and what the companion took, in order.
class Talk {
public:
    Talk(TestRelay& phone_relay, TestRelay& companion_relay, TestSession session)
        : session_(std::move(session)),
          phone_([this, &phone_relay] { tap(phone_relay); }),
          companion_([this, &companion_relay] { take(companion_relay); }) {}
    ~Talk() { stop(); }

    // Both stop (before the relays do).
    void stop() {
        stop_tapping();
        stopped_ = true;
        if (companion_.joinable()) companion_.join();
    }

    // Notes that `what` happened now, between taps, for a failure's message.
    void mark(const std::string& what) {
        std::lock_guard lock(mutex_);
        marks_ += " " + what + " before tap " + std::to_string(acked_.size()) + ";";
    }
    std::size_t acknowledged() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count(acked_, true));
    }
    void stop_tapping() {
        tapping_ = false;
        if (phone_.joinable()) phone_.join();
    }
    // True once what the companion took is every acknowledged tap exactly
    // once, in order, with refused taps (503) among them or not: those may
    // or may not have been stored, but each arrives once at most. Of the
    // taps taken, `repeats` may come a second time right after the first:
    // one taken at the instant its primary was killed, before the replica
    // learnt it was taken. `why` says why not (yet).
    bool each_acknowledged_tap_taken_once(std::string& why, std::size_t repeats = 0) {
        std::lock_guard lock(mutex_);
        // can[r][j]: the first i taps, with r repeats, account for the first j taken.
        const auto n = taken_.size();
        std::vector<std::vector<char>> can(repeats + 1, std::vector<char>(n + 1, 0));
        auto next = can;
        can[0][0] = 1;
        const auto repeat = [&](std::vector<std::vector<char>>& at) {
            for (std::size_t r = 0; r < repeats; ++r) {
                for (std::size_t j = 1; j < n; ++j) {
                    if (at[r][j] && taken_[j] == taken_[j - 1]) at[r + 1][j + 1] = 1;
                }
            }
        };
        repeat(can);
        for (std::size_t i = 0; i < acked_.size(); ++i) {
            for (auto& row : next) std::ranges::fill(row, 0);
            for (std::size_t r = 0; r <= repeats; ++r) {
                for (std::size_t j = 0; j <= n; ++j) {
                    if (!can[r][j]) continue;
                    if (!acked_[i]) next[r][j] = 1;  // refused and never stored
                    if (j < n && taken_[j] == word(i)) next[r][j + 1] = 1;
                }
            }
            repeat(next);
            std::swap(can, next);
        }
        for (std::size_t r = 0; r <= repeats; ++r) {
            if (can[r][n]) {
                repeated_ = r;
                return true;
            }
        }
        why = std::to_string(acked_.size()) + " tapped (" + std::to_string(std::ranges::count(acked_, false)) +
              " refused), " + std::to_string(n) + " taken: not each acknowledged one once, in order;" + marks_ +
              " polls answered " + std::to_string(polls_) + ", the last with " + std::to_string(last_status_);
        return false;
    }
    // How many taps the last check found taken twice.
    std::size_t repeated() {
        std::lock_guard lock(mutex_);
        return repeated_;
    }
    // The longest the companion met nothing but refusals.
    std::chrono::milliseconds companion_gap() {
        std::lock_guard lock(mutex_);
        return longest_gap_;
    }

private:
    static std::string word(std::size_t i) {
        static const char* const words[] = {"next", "previous", "start", "end", "blank"};
        return words[i % 5];
    }

    void tap(TestRelay& relay) {
        std::unique_ptr<Client> c;
        for (std::size_t i = 0; tapping_; ++i) {
            bool acked = false;
            try {
                if (!c) c = std::make_unique<Client>(relay);
                acked = c->post(session_.command_target(), R"({"action":")" + word(i) + R"("})", session_.phone_token)
                            .status == 202;
            } catch (const std::exception&) {
                c.reset();
            }
            {
                std::lock_guard lock(mutex_);
                acked_.push_back(acked);
            }
            std::this_thread::sleep_for(30ms);
        }
    }

    void take(TestRelay& relay) {
        std::unique_ptr<Client> c;
        bool refused = false;
        auto refused_since = std::chrono::steady_clock::now();
        while (!stopped_) {
            TestResponse r;
            try {
                if (!c) c = std::make_unique<Client>(relay);
                r = c->get(session_.poll_target(), session_.companion_token);
            } catch (const std::exception&) {
                c.reset();
            }
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(mutex_);
                ++polls_;
                last_status_ = r.status;
            }
            if (r.status != 200) {
                if (!refused) refused_since = now;
                refused = true;
                std::this_thread::sleep_for(50ms);
                continue;
            }
            std::lock_guard lock(mutex_);
            if (refused) {
                longest_gap_ = std::max(longest_gap_, std::chrono::duration_cast<std::chrono::milliseconds>(now - refused_since));
                refused = false;
            }
            if (const auto command = r.json().at("command"); command.is_string()) taken_.push_back(command);
        }
    }

    TestSession session_;
    std::mutex mutex_;
    std::vector<bool> acked_;
    std::vector<std::string> taken_;
    std::string marks_;
    std::size_t repeated_ = 0;
    std::size_t polls_ = 0;
    int last_status_ = 0;
    std::chrono::milliseconds longest_gap_{0};
    std::atomic<bool> tapping_{true}, stopped_{false};
    std::thread phone_, companion_;
};

// Redis Sentinel moves the primary twice under a running talk: by hand, with
// the old primary still up (the relays follow the sentinels' announcement),
// and by killing the primary (they find the new one by asking the
// sentinels). Every tap the phone was told stored reaches the companion
// exactly once, in order, and the session made before goes on through both.
TEST_F(SharedRelays, SentinelMovesThePrimaryAndNoAcknowledgedTapIsLostOrTakenTwice) {
    SentinelGroup group;
    ASSERT_TRUE(group.ready()) << group.sentinels[0]->log();
    auto c = config(1000);
    c.redis = group.address();
    c.redis_replication.replicas = 1;
    // A tap the failover kept waiting is still wanted; its age is not what
    // this test is about.
    c.store.command_max_age_ms = 60000;
    start(2, c);
    Client a(*relays[0]);
    const auto s = create_session(a);
    ASSERT_EQ(&group.primary(), group.servers[0].get());

    Talk talk(*relays[0], *relays[1], s);
    const auto acknowledged_at_least = [&](std::size_t n) { return eventually([&] { return talk.acknowledged() >= n; }, 30s); };
    // What the relays logged, for a failure's message (they stop).
    const auto logs = [&] {
        talk.stop();
        return relays[0]->log() + relays[1]->log();
    };
    ASSERT_TRUE(acknowledged_at_least(10)) << logs();

    // By hand: a replica becomes the primary; the other replica follows it.
    talk.mark("failover by hand");
    EXPECT_EQ(group.sentinels[0]->command({"SENTINEL", "FAILOVER", std::string(sentinel_primary_name)}), "OK");
    ASSERT_TRUE(eventually([&] { return &group.primary() != group.servers[0].get(); }, 30s));
    RedisServer& second = group.primary();
    talk.mark("new primary named");
    ASSERT_TRUE(acknowledged_at_least(talk.acknowledged() + 10)) << logs();
    // The other replica must be in sync with it, and the sentinels must have
    // seen so, before it can take over.
    const RedisServer& other = *(group.servers[1].get() == &second ? group.servers[2] : group.servers[1]);
    ASSERT_TRUE(eventually([&] { return second.replicated_to(1) && group.known_in_sync(other, second); }, 30s));

    // Killed: the sentinels notice and promote a replica.
    const auto acked_before = talk.acknowledged();
    talk.mark("primary killed");
    second.kill();
    ASSERT_TRUE(eventually([&] { return &group.primary() != &second; }, 60s)) << group.sentinels[0]->log();
    talk.mark("new primary named");
    ASSERT_TRUE(acknowledged_at_least(acked_before + 10)) << logs();
    talk.stop_tapping();

    // A kill may leave one tap taken on the primary that died but not on the
    // replica that takes over: the companion may get that one twice.
    std::string why;
    const bool once = eventually([&] { return talk.each_acknowledged_tap_taken_once(why, 1); }, 10s);
    talk.stop();
    const auto log = relays[0]->log() + relays[1]->log();
    EXPECT_TRUE(once) << why << "\n" << log;
    std::cout << "longest run of refused polls: " << talk.companion_gap().count() << " ms; taken twice: "
              << talk.repeated() << "\n";
    EXPECT_LT(talk.companion_gap(), 30s);
    EXPECT_NE(log.find("the sentinels made a new primary"), std::string::npos) << log;
}

// A tap waits for the replica: stored there too, it is acknowledged; with
// the replica down, it is refused (it may be on a primary about to be
// demoted) until the replica has been missing for a while, then taps go on
// with the primary alone, and the relay says both; the replica back, it is
// waited for again.
TEST_F(SharedRelays, ATapWaitsForTheReplicaAndGoesOnWithoutOneThatIsDown) {
    RedisServer& primary = *redis;
    RedisServer replica(RedisLogin{}, RedisRole{.replica_of = primary.port(), .sentinel_of = 0});
    ASSERT_TRUE(eventually([&] { return primary.replicated_to(1); }, 20s));
    auto c = config();
    c.redis_replication.replicas = 1;
    c.redis_replication.grace = 500ms;
    start(1, c);
    Client a(*relays[0]);
    const auto s = create_session(a);
    const auto tap = [&] { return a.post(s.command_target(), command_body, s.phone_token).status; };
    ASSERT_EQ(tap(), 202) << relays[0]->log() << "\nREPLICA\n" << replica.log() << "\nPRIMARY\n" << primary.log();
    EXPECT_EQ(replica.command({"LLEN", "vz:q:" + s.id}), "1") << "acknowledged before the replica had it";

    replica.kill();
    EXPECT_EQ(tap(), 503);
    ASSERT_TRUE(eventually([&] { return tap() == 202; }));
    replica.start();
    ASSERT_TRUE(eventually([&] { return primary.replicated_to(1); }, 20s));
    ASSERT_EQ(tap(), 202);
    const auto log = relays[0]->log();
    EXPECT_NE(log.find("Redis replicas did not confirm a write within 100 ms (0 of 1); taps are refused for 500 ms"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Redis replicas confirm writes again"), std::string::npos) << log;
}

// Steps asked of a store one by one, each answered before the next: the
// relay's memory answers at once, Redis once the loop has run its reply.
// Each step answers as a short text, so that two stores' answers to the same
// steps can be compared whole. Sessions are named by the caller.
class StoreSteps {
public:
    StoreSteps(Sessions& sessions, std::function<void()> wait) : sessions_(sessions), wait_(std::move(wait)) {}

    // "made" (and "made, <name> ended" when one gave way), or why the creation was refused.
    std::string create(const std::string& client, std::uint64_t now, std::string* id = nullptr,
                       const std::string& name = {}) {
        const auto answer = ask<Created>([&](auto done) { sessions_.create(client, now, std::move(done)); });
        if (!answer) return "unavailable: " + answer.error().why;
        const auto& made = answer->session;
        if (!made) {
            switch (made.error()) {
            case CreateError::store_full: return "store full";
            case CreateError::client_limit: return "client limit";
            case CreateError::client_sessions: return "client sessions";
            }
        }
        if (id != nullptr) *id = made->id;
        tokens_[made->id] = made->companion_token;
        if (!name.empty()) {
            sessions_made_[name] = *made;
            names_[made->id] = name;
        }
        std::string said = "made";
        if (!answer->evicted.empty()) said += ", " + name_of(answer->evicted) + " ended";
        return said;
    }
    bool poll(const std::string& id, std::uint64_t now) {
        const auto answer = ask_poll(id, tokens_.at(id), now);
        return answer && answer->has_value();
    }
    const NewSession& made(const std::string& name) const { return sessions_made_.at(name); }

    // The companion's poll of session `name`: "<command or none> <delivered>", or "refused".
    std::string poll_named(const std::string& name, std::uint64_t now) {
        const auto& s = made(name);
        return said(ask_poll(s.id, s.companion_token, now), [](const Polled& p) {
            return p.command.value_or("none") + " " + std::to_string(p.delivered);
        });
    }
    // A phone's tap with `token`: "queued <n>", "queue full" or "refused".
    std::string tap(const std::string& name, const std::string& token, const std::string& action, std::uint64_t now) {
        const auto answer = ask<std::optional<Queued>>(
            [&](auto done) { sessions_.enqueue(made(name).id, token, action, now, std::move(done)); });
        return said(answer, [](const Queued& q) {
            return q.seq ? "queued " + std::to_string(*q.seq) : std::string("queue full");
        });
    }
    // A phone's status request: "queued/delivered/dropped, N phones", or "refused".
    std::string status(const std::string& name, const std::string& token, const std::string& page, std::uint64_t now) {
        const auto answer = ask<std::optional<SessionState>>(
            [&](auto done) { sessions_.status(made(name).id, token, page, now, std::move(done)); });
        return said(answer, [](const SessionState& st) {
            return std::to_string(st.queued) + "/" + std::to_string(st.delivered) + "/" + std::to_string(st.dropped) +
                   ", " + std::to_string(st.phones) + " phones";
        });
    }
    // Pairing with `typed`: "<name> pairing <n>", "not found", "limited" or "paused";
    // `token` receives the pairing's phone token.
    std::string pair(const std::string& typed, const std::string& client, std::uint64_t now,
                     std::string* token = nullptr) {
        const auto answer = ask<Paired>([&](auto done) { sessions_.pair(typed, client, now, std::move(done)); });
        if (!answer) return "unavailable";
        const auto& p = *answer;
        if (!p.session_id) {
            switch (p.session_id.error()) {
            case PairError::not_found: return "not found";
            case PairError::limited: return "limited";
            case PairError::paused: return "paused";
            }
        }
        if (token != nullptr) *token = sessions_.phone_token(*p.session_id, p.pairings);
        return name_of(*p.session_id) + " pairing " + std::to_string(p.pairings);
    }

private:
    // Asks one step of the store and waits for its answer.
    template <class T, class Step>
    std::expected<T, Unavailable> ask(Step step) {
        std::optional<std::expected<T, Unavailable>> answer;
        step([&](std::expected<T, Unavailable> a) { answer = std::move(a); });
        while (!answer) wait_();
        return std::move(*answer);
    }
    std::expected<std::optional<Polled>, Unavailable> ask_poll(const std::string& id, const std::string& token,
                                                               std::uint64_t now) {
        return ask<std::optional<Polled>>([&](auto done) { sessions_.poll(id, token, now, 0, std::move(done)); });
    }
    // A step that answers nothing for a wrong session or token: "unavailable", "refused", or what `say` makes of it.
    template <class T, class Say>
    static std::string said(const std::expected<std::optional<T>, Unavailable>& answer, Say say) {
        if (!answer) return "unavailable";
        if (!*answer) return "refused";
        return say(**answer);
    }
    std::string name_of(const std::string& id) const {
        const auto it = names_.find(id);
        return it == names_.end() ? "an unnamed session" : it->second;
    }

    Sessions& sessions_;
    std::function<void()> wait_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, NewSession> sessions_made_;
    std::map<std::string, std::string> names_;
};

// A link to the test's redis-server for sessions driven step by step.
struct RedisLink {
    explicit RedisLink(const std::string& url) : link(io, redis::parse_url(url).value()) {
        link.start([&](bool now_up, const std::string&) { up = now_up; });
    }
    ~RedisLink() { link.stop(); }
    bool connected() {
        return eventually([&] { return io.run_one_for(10ms), up; });
    }
    std::function<void()> wait() {
        return [this] { io.run_one_for(10ms); };
    }
    boost::asio::io_context io;
    redis::Client link;
    bool up = false;
};

std::uint64_t epoch_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The rules both stores keep, asked of each in the same steps: what each
// answers must be the same, word for word, and what the rules say. Redis's
// scripts and the relay's memory are two implementations of one contract;
// this keeps them from drifting apart.
TEST_F(SharedRelays, BothSessionStoresKeepTheSameRules) {
    StoreLimits limits;
    limits.max_sessions = 5;
    limits.open_sessions_per_client = 3;
    limits.sessions_per_client_per_minute = 4;
    // Long enough that no key of Redis's ends by its own clock while the steps run.
    limits.first_poll_ms = 30'000;
    limits.unpolled_grace_ms = 500;
    limits.idle_companion_ms = 2000;
    limits.session_ttl_ms = 60'000;
    limits.phones_per_code = 2;
    limits.pair_failures_per_client_per_minute = 3;
    limits.queue_length = 3;
    limits.command_max_age_ms = 1000;

    const auto steps_on = [&](Sessions& sessions, std::function<void()> wait) {
        StoreSteps st(sessions, std::move(wait));
        std::vector<std::string> said;
        const auto say = [&](const std::string& what, const std::string& answer) { said.push_back(what + ": " + answer); };
        const auto poll = [&](const std::string& name, std::uint64_t at) { say("poll " + name, st.poll_named(name, at)); };
        // Redis keeps its keys by its own clock: the steps' times start now.
        const std::uint64_t t = epoch_now();

        // Creation: one client's open sessions.
        say("a creates a1", st.create("10.0.0.1", t, nullptr, "a1"));
        say("a creates a2", st.create("10.0.0.1", t + 1, nullptr, "a2"));
        say("a creates a3", st.create("10.0.0.1", t + 2, nullptr, "a3"));
        say("a creates a fourth", st.create("10.0.0.1", t + 3));
        for (const auto* name : {"a1", "a2", "a3"}) poll(name, t + 3);
        say("b creates b1", st.create("10.0.0.2", t + 4, nullptr, "b1"));
        poll("b1", t + 4);
        say("u creates u1, never polled", st.create("10.0.0.3", t + 5, nullptr, "u1"));
        // Full: the client holding the most gives up its oldest to one that holds fewer.
        say("c creates c1", st.create("10.0.0.4", t + 10, nullptr, "c1"));
        poll("c1", t + 10);
        poll("a1", t + 10);
        say("f creates f1", st.create("10.0.0.7", t + 20, nullptr, "f1"));
        poll("f1", t + 20);
        // Full, nobody holding more than the newcomer would: the session left
        // unpolled past its grace gives way.
        say("d creates d1", st.create("10.0.0.5", t + 600, nullptr, "d1"));
        poll("d1", t + 600);
        // Full, nobody unpolled: not while every companion polls...
        say("e creates e1 while all poll", st.create("10.0.0.6", t + 700, nullptr, "e1"));
        // ...but once some have been idle long enough, the one idle longest goes.
        poll("c1", t + 750);
        poll("b1", t + 800);
        poll("a3", t + 850);
        poll("f1", t + 2800);
        poll("d1", t + 2800);
        say("e creates e1 later", st.create("10.0.0.6", t + 2900, nullptr, "e1"));
        poll("b1", t + 2900);
        const std::uint64_t u = t + 3000;

        // Pairing: a code pairs its phones, each with a token of its own, then no more.
        const auto& b1 = st.made("b1");
        std::string lower_spaced = b1.code.substr(0, 3) + " ";
        for (char c : b1.code.substr(3)) lower_spaced += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string first, second;
        say("pair b1's code", st.pair(b1.code, "10.1.0.1", u, &first));
        say("pair b1's code, in lower case with a blank", st.pair(lower_spaced, "10.1.0.1", u, &second));
        say("pair b1's code a third time", st.pair(b1.code, "10.1.0.1", u));
        // Wrong codes count against the client, which is then refused even the right one.
        for (int i = 0; i < 3; ++i) say("a wrong code", st.pair("ZZZZZZZ" + std::to_string(2 + i), "10.1.0.9", u));
        say("a fourth wrong code", st.pair("ZZZZZZZ9", "10.1.0.9", u));
        say("d1's code from that client", st.pair(st.made("d1").code, "10.1.0.9", u));
        say("d1's code from another", st.pair(st.made("d1").code, "10.1.0.8", u));

        // Phones: the link's pages count by their names, the code's phones by their tokens.
        say("b1's link, page one", st.status("b1", b1.phone_token, "page-one", u));
        say("b1's link, page two", st.status("b1", b1.phone_token, "page-two", u));
        say("b1's first pairing taps", st.tap("b1", first, "next", u));
        say("b1's link, page one again", st.status("b1", b1.phone_token, "page-one", u));
        say("b1's second pairing asks", st.status("b1", second, "page-three", u));
        say("b1's pairing token on d1", st.tap("d1", first, "next", u));
        say("b1's companion token for a tap", st.tap("b1", b1.companion_token, "next", u));
        poll("b1", u);

        // Taps: a full queue refuses; a tap too old when taken is dropped, in order.
        say("b1 taps previous", st.tap("b1", b1.phone_token, "previous", u));
        say("b1 taps blank", st.tap("b1", b1.phone_token, "blank", u + 1));
        say("b1 taps end", st.tap("b1", b1.phone_token, "end", u + 2));
        say("b1 taps start", st.tap("b1", b1.phone_token, "start", u + 3));
        poll("b1", u + 500);
        poll("b1", u + 1500);
        say("b1's status", st.status("b1", b1.phone_token, "", u + 1500));
        return said;
    };

    Store store(limits, {});
    MemorySessions memory(store);
    RedisLink link(redis->url());
    ASSERT_TRUE(link.connected());
    redis::RedisSessions shared(link.link, SessionKey::generate(), limits);

    const auto in_memory = steps_on(memory, [] {});
    const auto in_redis = steps_on(shared, link.wait());
    EXPECT_EQ(in_redis, in_memory);
    // And what they agree on is what the rules say.
    const std::vector<std::string> expected{
        "a creates a1: made", "a creates a2: made", "a creates a3: made", "a creates a fourth: client sessions",
        "poll a1: none 0", "poll a2: none 0", "poll a3: none 0",
        "b creates b1: made", "poll b1: none 0",
        "u creates u1, never polled: made",
        "c creates c1: made, a1 ended", "poll c1: none 0", "poll a1: refused",
        "f creates f1: made, a2 ended", "poll f1: none 0",
        "d creates d1: made, u1 ended", "poll d1: none 0",
        "e creates e1 while all poll: store full",
        "poll c1: none 0", "poll b1: none 0", "poll a3: none 0", "poll f1: none 0", "poll d1: none 0",
        "e creates e1 later: made, c1 ended", "poll b1: none 0",
        "pair b1's code: b1 pairing 1", "pair b1's code, in lower case with a blank: b1 pairing 2",
        "pair b1's code a third time: not found",
        "a wrong code: not found", "a wrong code: not found", "a wrong code: not found",
        "a fourth wrong code: limited", "d1's code from that client: limited", "d1's code from another: d1 pairing 1",
        "b1's link, page one: 0/0/0, 1 phones", "b1's link, page two: 0/0/0, 2 phones",
        "b1's first pairing taps: queued 1", "b1's link, page one again: 1/0/0, 3 phones",
        "b1's second pairing asks: 1/0/0, 4 phones",
        "b1's pairing token on d1: refused", "b1's companion token for a tap: refused",
        "poll b1: next 1",
        "b1 taps previous: queued 2", "b1 taps blank: queued 3", "b1 taps end: queued 4", "b1 taps start: queue full",
        "poll b1: previous 2", "poll b1: none 4",
        "b1's status: 4/4/4, 4 phones",
    };
    EXPECT_EQ(in_memory, expected);
}

// Creators whose sessions have all ended hold none: when the relay is full,
// the creator that really holds the most gives one up, in Redis as in the
// relay's memory (stale counts of creators long gone once outranked it, and
// a full relay refused newcomers it should have made room for).
TEST_F(SharedRelays, ACreatorWhoseSessionsEndedHoldsNoneInEitherStore) {
    StoreLimits limits;
    limits.max_sessions = 4;
    limits.open_sessions_per_client = 4;
    limits.sessions_per_client_per_minute = 10;
    limits.first_poll_ms = 1000;
    limits.session_ttl_ms = 60'000;

    Store store(limits, {});
    MemorySessions memory(store);
    RedisLink link(redis->url());
    ASSERT_TRUE(link.connected());
    redis::RedisSessions shared(link.link, SessionKey::generate(), limits);

    const auto sequence = [&](Sessions& sessions, std::function<void()> wait) {
        StoreSteps steps(sessions, std::move(wait));
        std::vector<std::string> answers;
        // Keys are kept by Redis's own clock: the steps' times start now.
        std::uint64_t t = epoch_now();
        // Twenty creators in turn fill the relay with sessions nobody polls,
        // which end before the next one comes.
        for (int c = 0; c < 20; ++c, t += 2000) {
            for (int i = 0; i < 4; ++i) answers.push_back(steps.create("10.9.0." + std::to_string(c), t));
        }
        // One creator holds every place, with sessions its companions poll.
        for (int i = 0; i < 4; ++i) {
            std::string id;
            answers.push_back(steps.create("10.1.0.1", t, &id));
            answers.push_back(steps.poll(id, t) ? "polled" : "not polled");
        }
        // Three newcomers: each takes a place from the one holding the most.
        for (const auto* newcomer : {"10.2.0.1", "10.2.0.2", "10.2.0.3"}) {
            answers.push_back(std::string(newcomer) + " " + steps.create(newcomer, t + 10));
        }
        return answers;
    };
    const auto in_memory = sequence(memory, [] {});
    const auto in_redis = sequence(shared, link.wait());
    ASSERT_EQ(in_memory.size(), 20u * 4 + 4 * 2 + 3);
    EXPECT_EQ(in_redis, in_memory);
    const std::vector<std::string> newcomers_made{"10.2.0.1 made, an unnamed session ended",
                                                  "10.2.0.2 made, an unnamed session ended",
                                                  "10.2.0.3 made, an unnamed session ended"};
    EXPECT_EQ(std::vector<std::string>(in_memory.end() - 3, in_memory.end()), newcomers_made) << "in memory";
    EXPECT_EQ(std::vector<std::string>(in_redis.end() - 3, in_redis.end()), newcomers_made) << "in Redis";
    // Only those holding a session are counted, each by what it holds.
    EXPECT_EQ(redis->command({"ZRANGE", "vz:holders", "0", "-1", "WITHSCORES"}),
              "10.1.0.1\n1\n10.2.0.1\n1\n10.2.0.2\n1\n10.2.0.3\n1");
    EXPECT_EQ(redis->command({"ZCARD", "vz:held_until"}), "4");
    EXPECT_EQ(redis->command({"KEYS", "vz:h:10.9.*"}), "");
}

// The relay program logs in to Redis with a password from a file that only
// its user may read (given, or handed over by systemd), so that the password
// is never on its command line; one in the URL still works, with a warning.
struct LoginCase {
    std::string name;
    std::string user;          // the Redis user ("relay", as redis-relay.conf has it); empty: the default one
    std::string credentials;   // before the @ of the URL ("relay@", "relay:<password>@"), or empty
    std::string file_text;     // the password file's text; empty: no file
    std::filesystem::perms file_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    bool handed_over = false;  // in $CREDENTIALS_DIRECTORY as redis-password, not named by the option
    bool starts = true;
    std::string log_part = {};  // a part of what it says
};

TEST_F(SharedRelays, TheRelayLogsInWithThePasswordFromItsFile) {
    const std::string password = "pass-word-0123456789";
    using P = std::filesystem::perms;
    const std::vector<LoginCase> cases{
        {"the default user's password from a file", "", "", password + "\n"},
        {"a user of its own with its password from a file", "relay", "relay@", password},
        {"the password systemd handed over", "relay", "relay@", password + "\n", P::owner_read, true},
        {"a password in the URL, with a warning", "relay", "relay:" + password + "@", "", {}, false, true,
         "can be read by every user"},
        {"a file other users may read", "relay", "relay@", password, P::owner_read | P::owner_write | P::group_read | P::others_read,
         false, false, "can be read by other users"},
        {"a file with another password", "relay", "relay@", "another-password", {}, false, false, "cannot use Redis"},
        {"a user with no password anywhere", "relay", "relay@", "", {}, false, false, "without a password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A user of its own as the deployment's settings declare it, with no
        // way in as the default user.
        RedisServer server(RedisLogin{c.user, password, false,
                                      c.user.empty() ? std::filesystem::path()
                                                     : std::filesystem::path(RELAY_DEPLOY_DIR) / "redis-relay.conf"});
        const auto credentials = dir_ / "credentials";
        std::filesystem::remove_all(credentials);
        std::filesystem::create_directory(credentials);
        std::filesystem::permissions(credentials, P::owner_all, std::filesystem::perm_options::replace);
        const auto file = credentials / (c.handed_over ? "redis-password" : "password");
        std::vector<std::string> args{"--redis", "redis://" + c.credentials + "127.0.0.1:" + std::to_string(server.port()) + "/0",
                                      "--key-file", (dir_ / "key").string()};
        if (!c.file_text.empty()) {
            std::ofstream(file) << c.file_text;
            std::filesystem::permissions(file, c.file_mode, std::filesystem::perm_options::replace);
            if (!c.handed_over) args.insert(args.end(), {"--redis-password-file", file.string()});
        }
        if (c.handed_over) ::setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        std::string log;
        bool started = false;
        try {
            vavezev::faults::RelayProcess relay(RELAY_PROGRAM, test_ca_dir(), args, false);
            started = true;
            log = relay.start_log();
            Client client(relay.port(), false);
            EXPECT_EQ(client.post("/api/relay/sessions", "{}").status, 201);
            EXPECT_EQ(server.command({"EXISTS", "vz:live"}), "1");
        } catch (const std::runtime_error& e) {
            log = e.what();
        }
        ::unsetenv("CREDENTIALS_DIRECTORY");
        EXPECT_EQ(started, c.starts) << log;
        if (c.log_part.empty()) {
            EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
        }
        EXPECT_EQ(log.find(password), std::string::npos) << "the password was logged: " << log;
    }
}

TEST_F(SharedRelays, UnreachableRedisStopsTheRelayFromStarting) {
    auto c = config();
    redis->stop();
    Server server(c, sessions_for(c), nullptr, std::cerr);
    const auto opened = server.open_store(2000ms);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("127.0.0.1:" + std::to_string(redis->port())), std::string::npos) << opened.error();
}

// The slide on the phone across relays: a phone's message on one relay wakes
// the companion's poll held on another; a frame put on one wakes the fetch
// held on another; the inbox and the slot are kept as the keys they are meant
// to be, ending with their session; a session that never shares makes none.
TEST_F(SharedRelays, SlidesTravelAcrossRelaysAndOnlySharingSessionsKeepAnything) {
    auto c = config(20000);
    c.handler.status_hold_ms = 20000;
    start(2, c);
    Client first(*relays[0]), second(*relays[1]);

    // A session that never shares: a poll, a tap, a status; no slide key.
    const auto quiet = create_session(first);
    // Its first poll has Redis learn the poll's script.
    ASSERT_EQ(second.post(quiet.command_target(), command_body, quiet.phone_token).status, 202);
    ASSERT_EQ(first.get(quiet.poll_target(), quiet.companion_token).json().at("command"), "next");
    ASSERT_EQ(second.post(quiet.command_target(), command_body, quiet.phone_token).status, 202);
    redis->command({"CONFIG", "RESETSTAT"});
    const auto polled = first.get(quiet.poll_target(), quiet.companion_token);
    ASSERT_EQ(polled.status, 200);
    // The poll was one script run, as it was before sessions could share.
    EXPECT_EQ(script_runs(), 1) << redis->command({"INFO", "commandstats"});
    EXPECT_EQ(polled.body, R"({"command":"next","expiresAt":)" + std::to_string(quiet.expires_at) + "}");
    ASSERT_EQ(second.get(quiet.status_target() + "&phone=p1", quiet.phone_token).status, 200);
    EXPECT_EQ(redis->command({"KEYS", "vz:[if]*"}), "") << all_of_redis();

    // The phone's message on the second relay wakes the poll held on the first.
    const auto s = create_session(first);
    auto poll = std::async(std::launch::async, [&] {
        Client companion(*relays[0]);
        return companion.get(s.poll_target(), s.companion_token);
    });
    ASSERT_TRUE(eventually([&] { return relays[0]->server().held_polls() == 1; }));
    ASSERT_EQ(second.post(s.share_target("p1"), R"({"commit":"AAEC"})", s.phone_token).status, 202);
    const auto woken = poll.get();
    ASSERT_EQ(woken.status, 200);
    EXPECT_EQ(woken.json().at("share"), true) << woken.body;
    const auto inbox = "vz:i:" + s.id;
    EXPECT_EQ(redis->command({"LRANGE", inbox, "0", "-1"}), "p1 commit AAEC");
    const auto inbox_ttl = std::stoll(redis->command({"PTTL", inbox}));
    EXPECT_GT(inbox_ttl, 0);
    EXPECT_LE(static_cast<std::uint64_t>(inbox_ttl), s.expires_at);
    const auto taken = first.get("/api/relay/share?session=" + s.id, s.companion_token);
    ASSERT_EQ(taken.status, 200);
    EXPECT_EQ(taken.json(), (nlohmann::json{{"messages", {{{"phone", "p1"}, {"commit", "AAEC"}}}}}));
    EXPECT_EQ(redis->command({"EXISTS", inbox}), "0");

    // The fetch held on the second relay is woken by the put on the first.
    auto fetch = std::async(std::launch::async, [&] {
        Client page(*relays[1]);
        return page.get(s.frame_target("p1") + "&after=0", s.phone_token);
    });
    ASSERT_TRUE(eventually([&] { return relays[1]->server().held_phone_requests() == 1; }));
    const std::string frame("\x01\x00\xffkey", 6);
    ASSERT_EQ(first.raw(s.frame_put("p1", frame)).status, 200);
    const auto got = fetch.get();
    ASSERT_EQ(got.status, 200) << "the held fetch was not woken by the other relay's put";
    EXPECT_EQ(got.header("x-frame"), "1");
    EXPECT_TRUE(got.body == frame);

    const auto slot = "vz:f:" + s.id + ":p1";
    EXPECT_EQ(redis->command({"HGET", slot, "n"}), "1");
    EXPECT_GT(std::stoll(redis->command({"PTTL", slot})), 0);
    EXPECT_EQ(redis->command({"GET", "vz:fb"}), "6");
    // A replaced message counts with its new size only.
    const auto second_put = second.raw(s.frame_put("p1", "longer message"));
    ASSERT_EQ(second_put.status, 200);
    EXPECT_EQ(second_put.json().at("n"), 2);
    EXPECT_EQ(redis->command({"GET", "vz:fb"}), "14");
    const auto latest = second.get(s.frame_target("p1") + "&after=1", s.phone_token);
    EXPECT_EQ(latest.body, "longer message");
    // Still nothing for the quiet session.
    EXPECT_EQ(redis->command({"KEYS", "vz:[if]:" + quiet.id + "*"}), "");
}

// The limits hold across relays: a fifth phone, and the relay-wide bytes,
// whose count forgets the slots of sessions that ended.
TEST_F(SharedRelays, SlideLimitsAreCountedAcrossRelays) {
    auto c = config(0);
    c.slides.frame_bytes = 1024;
    c.slides.frames_bytes = 2048;
    c.store.session_ttl_ms = 1500;
    c.store.first_poll_ms = 1000;
    start(2, c);
    Client first(*relays[0]), second(*relays[1]);
    const auto s = create_session(first);
    ASSERT_EQ(first.get(s.poll_target(), s.companion_token).status, 200);
    for (const char* phone : {"a", "b", "c", "d"}) {
        ASSERT_EQ((phone[0] % 2 ? first : second).raw(s.frame_put(phone, "x")).status, 200);
    }
    EXPECT_EQ(second.raw(s.frame_put("e", "x")).status, 429);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ((i % 2 ? first : second).post(s.share_target("p"), R"({"sealed":"AA"})", s.phone_token).status, 202);
    }
    EXPECT_EQ(first.post(s.share_target("p"), R"({"sealed":"AA"})", s.phone_token).status, 429);

    ASSERT_EQ(first.raw(s.frame_put("a", std::string(1024, 'x'))).status, 200);
    ASSERT_EQ(second.raw(s.frame_put("b", std::string(1022, 'x'))).status, 200);
    const auto full = first.raw(s.frame_put("c", std::string(2, 'x')));
    EXPECT_EQ(full.status, 507);
    EXPECT_FALSE(full.header("retry-after").empty());

    // Once the session has ended, its bytes count no more.
    ASSERT_TRUE(eventually([&] { return first.get(s.status_target(), s.phone_token).status == 401; }));
    const auto next = create_session(second);
    ASSERT_EQ(second.get(next.poll_target(), next.companion_token).status, 200);
    EXPECT_EQ(first.raw(next.frame_put("p", std::string(1024, 'x'))).status, 200);
    EXPECT_EQ(redis->command({"GET", "vz:fb"}), "1024");
}

}  // namespace
}  // namespace relay::testing
