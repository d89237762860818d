// The relay's Redis client against a real redis-server: URLs, commands and
// replies, logging in, pub/sub, and connections that are lost, stall or
// never come, and come back by themselves.
#include "redis/address.hpp"
#include "redis/client.hpp"
#include "redis_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relay::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisLogin;
using testing::RedisServer;

// ---- URLs -------------------------------------------------------------------

struct UrlCase {
    std::string url;
    std::optional<Address> expected;  // nothing: refused
    std::string error_part = {};      // a part of the refusal
};

TEST(RedisUrl, ReadsOrRefusesEachForm) {
    const auto address = [](std::string host, std::uint16_t port, std::string user, std::string password,
                            unsigned db) { return Address{std::move(host), port, std::move(user), std::move(password), db, {}}; };
    const std::vector<UrlCase> cases{
        {"redis://127.0.0.1:6380/2", address("127.0.0.1", 6380, "", "", 2)},
        {"redis://redis.internal", address("redis.internal", 6379, "", "", 0)},
        {"redis://redis.internal/", address("redis.internal", 6379, "", "", 0)},
        {"redis://relay:s3cret@10.0.0.5:6379/1", address("10.0.0.5", 6379, "relay", "s3cret", 1)},
        {"redis://:only-a-password@localhost:7000", address("localhost", 7000, "", "only-a-password", 0)},
        {"redis://us%40er:p%3Ass%2Fw@h:1/0", address("h", 1, "us@er", "p:ss/w", 0)},
        {"redis://[::1]:6390/3", address("::1", 6390, "", "", 3)},
        {"redis://[::1]", address("::1", 6379, "", "", 0)},
        {"rediss://h:6379", std::nullopt, "TLS"},
        {"http://h:6379", std::nullopt, "redis://"},
        {"redis://", std::nullopt, "no host"},
        {"redis://h:0", std::nullopt, "port"},
        {"redis://h:65536", std::nullopt, "port"},
        {"redis://h:", std::nullopt, "port"},
        {"redis://h:x", std::nullopt, "port"},
        {"redis://h/x", std::nullopt, "database"},
        {"redis://h/-1", std::nullopt, "database"},
        {"redis://h?db=1", std::nullopt, "query"},
        {"redis://user@h", address("h", 6379, "user", "", 0)},
        {"redis://@h", std::nullopt, "empty user"},
        {"redis://user:@h", std::nullopt, "empty password"},
        {"redis://u:p%zz@h", std::nullopt, "escape"},
        {"redis://[::1:6379", std::nullopt, "unclosed"},
        {"redis://[::1]x", std::nullopt, "after the host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = parse_url(c.url);
        if (!c.expected) {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
            // A refusal never repeats what may be a password.
            EXPECT_EQ(got.error().find("s3cret"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->host, c.expected->host);
        EXPECT_EQ(got->port, c.expected->port);
        EXPECT_EQ(got->user, c.expected->user);
        EXPECT_EQ(got->password, c.expected->password);
        EXPECT_EQ(got->db, c.expected->db);
    }
    EXPECT_EQ(parse_url("redis://[::1]:7/0")->where(), "[::1]:7");

    // Sentinels' addresses.
    EXPECT_EQ(parse_endpoint("10.0.0.7")->where(), "10.0.0.7:26379");
    EXPECT_EQ(parse_endpoint("sentinel-b:26380")->where(), "sentinel-b:26380");
    EXPECT_EQ(parse_endpoint("[::1]:5000")->where(), "[::1]:5000");
    for (const auto* bad : {"", ":26379", "h:", "h:0", "h:x", "[::1", "a/b"}) {
        EXPECT_FALSE(parse_endpoint(bad).has_value()) << bad;
    }
}

// ---- A client on a loop of the test's own ------------------------------------

// One io_context run by the test, a client and a subscriber on it, and what
// they reported.
class RedisClientTest : public ::testing::Test {
protected:
    static LinkOptions quick() {
        LinkOptions o;
        o.timeouts.connect = 1000ms;
        o.timeouts.reply = 500ms;
        o.backoff.first = 20ms;
        o.backoff.longest = 200ms;
        return o;
    }

    // Runs the loop until `done` holds; false after `limit`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }

    std::unique_ptr<Client> client_for(const std::string& url, LinkOptions options = quick()) {
        auto address = parse_url(url);
        EXPECT_TRUE(address.has_value());
        auto c = std::make_unique<Client>(io, *address, options);
        c->start([this](bool up, const std::string& why) { states.push_back({up, why}); });
        return c;
    }

    // The reply to one command, waited for.
    Result call(Client& c, std::initializer_list<std::string_view> args) {
        std::optional<Result> got;
        c.command(args, [&](Result r) { got = std::move(r); });
        EXPECT_TRUE(run_until([&] { return got.has_value(); })) << "no answer";
        return got ? std::move(*got) : Result(std::unexpected(std::string("no answer")));
    }

    struct State {
        bool up;
        std::string why;
    };
    net::io_context io;
    std::vector<State> states;
};

TEST_F(RedisClientTest, RepliesOfEveryKindInTheOrderSent) {
    RedisServer redis;
    auto c = client_for(redis.url());
    ASSERT_TRUE(run_until([&] { return c->up(); }));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].up);

    const std::string binary("a\0b\r\n\xff", 6);
    EXPECT_EQ(call(*c, {"SET", "k", binary})->text, "OK");
    const auto got = call(*c, {"GET", "k"});
    EXPECT_EQ(got->kind, RedisReply::Kind::string);
    EXPECT_EQ(got->text, binary);
    EXPECT_TRUE(call(*c, {"GET", "missing"})->is_nil());
    EXPECT_EQ(call(*c, {"INCRBY", "n", "41"})->integer, 41);
    const auto error = call(*c, {"LPUSH", "k", "x"});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_error());
    EXPECT_NE(error->text.find("WRONGTYPE"), std::string::npos);
    const auto script = call(*c, {"EVAL", "return {KEYS[1], ARGV[1], 7, redis.call('INCR', KEYS[1])}", "1", "n", "x"});
    ASSERT_EQ(script->kind, RedisReply::Kind::array);
    ASSERT_EQ(script->items.size(), 4u);
    EXPECT_EQ(script->items[0].text, "n");
    EXPECT_EQ(script->items[1].text, "x");
    EXPECT_EQ(script->items[2].integer, 7);
    EXPECT_EQ(script->items[3].integer, 42);

    // Many commands sent before any reply: answered in order, none lost.
    std::vector<long long> seen;
    for (int i = 0; i < 500; ++i) {
        c->command({"INCR", "counter"}, [&](Result r) { seen.push_back(r ? r->integer : -1); });
    }
    ASSERT_TRUE(run_until([&] { return seen.size() == 500; }));
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST_F(RedisClientTest, LogsInAndSelectsTheDatabase) {
    for (const auto& login : {RedisLogin{"", "default-secret", false, {}}, RedisLogin{"relay", "user-secret", false, {}}}) {
        SCOPED_TRACE(login.user.empty() ? "default user" : "ACL user");
        RedisServer redis(login);
        states.clear();
        auto c = client_for(redis.url(3));
        ASSERT_TRUE(run_until([&] { return c->up(); })) << c->last_error();
        EXPECT_EQ(call(*c, {"SET", "where", "three"})->text, "OK");
        EXPECT_EQ(redis.command({"GET", "where"}, 3), "three");
        EXPECT_EQ(redis.command({"GET", "where"}, 0), "(nil)");

        // A wrong password: the first attempt fails with Redis's reason, and
        // the client keeps trying without saying so again.
        states.clear();
        auto wrong = client_for("redis://" + login.user + ":wrong@127.0.0.1:" + std::to_string(redis.port()));
        ASSERT_TRUE(run_until([&] { return !states.empty(); }));
        EXPECT_FALSE(states[0].up);
        EXPECT_NE(states[0].why.find("refused"), std::string::npos) << states[0].why;
        EXPECT_EQ(states[0].why.find("wrong"), std::string::npos) << "a password in a message";
        EXPECT_FALSE(call(*wrong, {"PING"}).has_value());
        run_until([] { return false; }, 100ms);
        EXPECT_EQ(states.size(), 1u);
    }
}

TEST_F(RedisClientTest, SubscriberHearsEveryMessageOnOneConnection) {
    RedisServer redis;
    auto c = client_for(redis.url());
    Subscriber sub(io, *parse_url(redis.url()), {"one", "two"}, quick());
    std::vector<std::pair<std::string, std::string>> heard;
    bool sub_up = false;
    sub.start([&](bool up, const std::string&) { sub_up = up; },
              [&](std::string channel, std::string payload) { heard.emplace_back(channel, payload); });
    ASSERT_TRUE(run_until([&] { return sub_up && c->up(); }));
    EXPECT_EQ(redis.command({"PUBSUB", "NUMSUB", "one", "two"}), "one\n1\ntwo\n1");
    const auto pubsub = redis.command({"CLIENT", "LIST", "TYPE", "pubsub"});
    EXPECT_EQ(std::count(pubsub.begin(), pubsub.end(), '\n'), 1) << pubsub;
    EXPECT_NE(pubsub.find("sub=2"), std::string::npos) << pubsub;

    EXPECT_EQ(call(*c, {"PUBLISH", "one", "a"})->integer, 1);
    EXPECT_EQ(call(*c, {"PUBLISH", "two", std::string_view("b\0c", 3)})->integer, 1);
    EXPECT_EQ(call(*c, {"PUBLISH", "three", "not heard"})->integer, 0);
    ASSERT_TRUE(run_until([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard[0], (std::pair<std::string, std::string>{"one", "a"}));
    EXPECT_EQ(heard[1], (std::pair<std::string, std::string>{"two", std::string("b\0c", 3)}));
}

TEST_F(RedisClientTest, UnreachableAtStartIsReportedOnce) {
    const auto port = testing::free_port();
    auto c = client_for("redis://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(run_until([&] { return !states.empty(); }));
    EXPECT_FALSE(states[0].up);
    EXPECT_NE(states[0].why.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << states[0].why;
    const auto r = call(*c, {"PING"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("connect"), std::string::npos) << r.error();
    run_until([] { return false; }, 200ms);  // several retries
    EXPECT_EQ(states.size(), 1u);
}

// Redis stopped, killed or stalled under a client and a subscriber: commands
// waiting fail (none hangs), both say they are down, commands fail at once
// meanwhile, and both come back by themselves when Redis does.
TEST_F(RedisClientTest, ComesBackAfterRedisIsLost) {
    enum class Fault { stop, kill, stall };
    for (const auto fault : {Fault::stop, Fault::kill, Fault::stall}) {
        SCOPED_TRACE(static_cast<int>(fault));
        RedisServer redis;
        states.clear();
        auto c = client_for(redis.url());
        Subscriber sub(io, *parse_url(redis.url()), {"wake"}, quick());
        std::vector<bool> sub_states;
        std::vector<std::string> heard;
        sub.start([&](bool up, const std::string&) { sub_states.push_back(up); },
                  [&](std::string, std::string payload) { heard.push_back(payload); });
        ASSERT_TRUE(run_until([&] { return c->up() && sub.up(); }));

        std::optional<Result> waiting;
        if (fault == Fault::stall) {
            redis.pause();
            c->command({"PING"}, [&](Result r) { waiting = std::move(r); });
        } else {
            c->command({"BLPOP", "never", "5"}, [&](Result r) { waiting = std::move(r); });
            run_until([] { return false; }, 20ms);
            fault == Fault::stop ? redis.stop() : redis.kill();
        }
        ASSERT_TRUE(run_until([&] { return waiting.has_value(); }, 3000ms)) << "a command hangs";
        EXPECT_FALSE(waiting->has_value());
        ASSERT_TRUE(run_until([&] { return !c->up(); }));
        ASSERT_FALSE(states.empty());
        EXPECT_FALSE(states.back().up);
        EXPECT_FALSE(call(*c, {"PING"}).has_value());

        if (fault == Fault::stall) {
            // The subscriber only listens: it cannot tell a stalled server
            // from a quiet one; its owner tells it once the client knows.
            sub.reconnect(c->last_error());
            redis.resume();
        } else {
            run_until([] { return false; }, 100ms);  // a few failed retries
            redis.start();
        }
        ASSERT_TRUE(run_until([&] { return c->up() && sub.up(); })) << c->last_error();
        EXPECT_TRUE(states.back().up);
        EXPECT_EQ(call(*c, {"PING"})->text, "PONG");
        ASSERT_TRUE(call(*c, {"PUBLISH", "wake", "again"}).has_value());
        ASSERT_TRUE(run_until([&] { return !heard.empty(); }));
        EXPECT_EQ(heard.back(), "again");
        ASSERT_GE(sub_states.size(), 3u);
        EXPECT_EQ(sub_states.back(), true);
    }
}

// With sentinels, the client asks them for the primary (past one that is
// not there) and connects to it; made a replica under the client, the
// server refuses a write (READONLY), and the client gives it up and will
// not take it back while it is a replica.
TEST_F(RedisClientTest, WithSentinelsItFindsThePrimaryAndLeavesOneMadeAReplica) {
    RedisServer primary;
    RedisServer replica(RedisLogin{}, testing::RedisRole{.replica_of = primary.port(), .sentinel_of = 0});
    RedisServer sentinel(RedisLogin{}, testing::RedisRole{.replica_of = 0, .sentinel_of = primary.port()});
    auto address = *parse_url("redis://" + std::string(testing::sentinel_primary_name) + "/0");
    address.sentinels = {{"127.0.0.1", testing::free_port()}, {"127.0.0.1", sentinel.port()}};
    auto c = std::make_unique<Client>(io, address, quick());
    c->start([this](bool up, const std::string& why) { states.push_back({up, why}); });
    ASSERT_TRUE(run_until([&] { return c->up(); })) << c->last_error();
    ASSERT_EQ(call(*c, {"SET", "where", "primary"})->text, "OK");
    EXPECT_EQ(primary.command({"GET", "where"}), "primary");

    ASSERT_EQ(replica.command({"REPLICAOF", "NO", "ONE"}), "OK");
    ASSERT_EQ(primary.command({"REPLICAOF", "127.0.0.1", std::to_string(replica.port())}), "OK");
    const auto refused = call(*c, {"SET", "where", "again"});
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->text.starts_with("READONLY")) << refused->text;
    ASSERT_TRUE(run_until([&] { return !states.empty() && !states.back().up; }));
    EXPECT_NE(states.back().why.find("became a replica"), std::string::npos) << states.back().why;
    // The sentinel still names the old primary, which now says it is a replica.
    ASSERT_TRUE(run_until([&] { return c->last_error().find("not the primary") != std::string::npos; }))
        << c->last_error();
    EXPECT_FALSE(c->up());
}

// A client dropped with commands in flight answers each of them (with a
// failure) and touches nothing afterwards.
TEST_F(RedisClientTest, DroppedWithCommandsInFlight) {
    RedisServer redis;
    auto c = client_for(redis.url());
    ASSERT_TRUE(run_until([&] { return c->up(); }));
    int answered = 0, failed = 0;
    for (int i = 0; i < 50; ++i) {
        c->command({"INCR", "n"}, [&](Result r) {
            ++answered;
            if (!r) ++failed;
        });
    }
    c.reset();
    ASSERT_TRUE(run_until([&] { return answered == 50; }));
    EXPECT_EQ(failed, 50);
}

}  // namespace
}  // namespace relay::redis
