// The relay's transport against an attacker, each attack in a bounded form on
// loopback, while a real presenter's tap (a companion and a phone on
// addresses of their own) still goes through: connection slots, the state
// folder, TLS, and the framing of request bodies.
#include "logic/options.hpp"
#include "server/tls_context.hpp"
#include "server/trusted_proxies.hpp"
#include "test_relay.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A client context that accepts certificates issued by the test CA. Without verify_peer the
// handshake would go through with any certificate, and the host name set by SourcedClient would
// not be enforced.
net::ssl::context trusting_context() {
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(test_ca_dir() + "/ca.pem");
    ctx.set_verify_mode(net::ssl::verify_peer);
    return ctx;
}

// One connection to a relay on 127.0.0.1, made from loopback address
// `source`: connection limits go by the client's address.
class SourcedClient {
public:
    // The TLS stream is built for plain connections too. They skip the handshake and use
    // next_layer(), the bare TCP socket inside it, so one member serves both kinds.
    SourcedClient(std::uint16_t port, bool tls, const std::string& source)
        : tls_(tls), ctx_(trusting_context()), stream_(io_, ctx_) {
        auto& socket = stream_.next_layer();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        if (tls_) {
            SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
            SSL_set1_host(stream_.native_handle(), "localhost");
            stream_.handshake(net::ssl::stream_base::client);
        }
    }

    // Writes one request and blocks until its response is complete. Only the status and body are
    // copied out: the headers of the returned TestResponse stay empty and keep_alive keeps its
    // default, so tests that look at those use Client instead.
    TestResponse request(http::verb method, const std::string& target, const std::string& token,
                         std::optional<std::string> body = {}) {
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "localhost");
        // An empty token leaves the header out altogether, as for the call that creates a session.
        if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
        if (body) {
            req.set(http::field::content_type, "application/json");
            req.body() = *body;
        }
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        req.prepare_payload();
        http::response<http::string_body> res;
        if (tls_) {
            http::write(stream_, req);
            http::read(stream_, buffer_, res);
        } else {
            http::write(stream_.next_layer(), req);
            http::read(stream_.next_layer(), buffer_, res);
        }
        TestResponse out;
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        return out;
    }

private:
    bool tls_;
    // The stream refers to both the io_context and the TLS context, so these are declared before
    // it: they are built first and destroyed last.
    net::io_context io_;
    net::ssl::context ctx_;
    net::ssl::stream<tcp::socket> stream_;
    // Kept across requests, since a read may take in more than one response's bytes.
    beast::flat_buffer buffer_;
};

// A presenter's tap from start to finish: the companion (on `companion_from`)
// makes a session, the phone (on `phone_from`) sends "next", and the
// companion's poll picks it up.
void real_tap(const TestRelay& relay, const std::string& companion_from, const std::string& phone_from) {
    // The companion's connection stays open while the phone connects, so a tap needs two free
    // slots at the same time. The ASSERTs here end only this function; the calling test goes on,
    // marked as failed.
    SourcedClient companion(relay.port(), relay.tls(), companion_from);
    const auto created = companion.request(http::verb::post, "/api/relay/sessions", {}, "{}");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto session = created.json();
    const std::string id = session.at("sessionId");
    const std::string url = session.at("remoteUrl");
    const std::string phone_token = url.substr(url.find('#') + 1);

    SourcedClient phone(relay.port(), relay.tls(), phone_from);
    const auto sent = phone.request(http::verb::post, "/api/relay/command?session=" + id, phone_token,
                                    R"({"action":"next"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    // Sent on the companion's first connection, after the command was accepted with 202, so the
    // poll finds it waiting and need not be held.
    const auto polled = companion.request(http::verb::get, "/api/relay/poll?session=" + id,
                                          session.at("companionToken").get<std::string>());
    ASSERT_EQ(polled.status, 200);
    EXPECT_EQ(polled.json().at("command"), "next");
}

// Waits (with a deadline) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    // The steady clock does not jump when the system time is changed. The condition is tested
    // before the deadline, so it is evaluated at least once and a condition that already holds
    // returns without sleeping.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_lines(const std::string& log, const std::string& part) {
    std::size_t n = 0;
    std::istringstream in(log);
    // An empty `part` is found at position 0 of any line, so count_lines(log, "") gives the total
    // number of lines.
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

// Connections that send nothing at all, from `source`.
std::vector<std::unique_ptr<tcp::socket>> silent_sockets(net::io_context& io, std::uint16_t port,
                                                         const std::string& source, int count) {
    // The caller owns the sockets, and they stay open until the vector goes. `io` must outlive
    // them.
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        s->open(tcp::v4());
        s->bind(tcp::endpoint(net::ip::make_address(source), 0));
        // This succeeds as soon as the kernel has completed the connection, which may be before
        // the relay accepts it or decides to turn it away. Callers therefore wait with
        // eventually() before they count.
        s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        sockets.push_back(std::move(s));
    }
    return sockets;
}

// ---------------------------------------------------------------------------
// Connection slots: one address holding many silent sockets.

struct SlotCase {
    const char* name;
    std::size_t max_connections;
    // 0 means no limit per address, so only the size of the table counts.
    std::size_t per_address;
    int flood;                     // silent sockets from 127.0.0.1
    // Where the flood filled the table, the companion and the phone take two slots from it: 16
    // becomes 14 and 8 becomes 6. In the first case the table of 1000 has room, so the flood may
    // keep its 8.
    std::size_t abuser_keeps_max;  // what 127.0.0.1 may hold once the tap went through
};

TEST(TransportSecurity, ASilentSocketFloodFromOneAddressLeavesRoomForAPresenter) {
    const std::vector<SlotCase> cases{
        {"flood past the per-address limit", 1000, 8, 300, 8},
        {"flood that fills the whole table", 16, 0, 40, 14},
        {"flood that fills the table up to the per-address limit", 8, 8, 40, 6},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto config = test_config();
        config.max_connections = test.max_connections;
        config.max_connections_per_address = test.per_address;
        TestRelay relay(config);
        net::io_context io;
        // Held in a variable for the whole round: if the sockets closed, the slots would come free
        // by themselves and the tap would prove nothing.
        const auto flood = silent_sockets(io, relay.port(), "127.0.0.1", test.flood);
        // The number of slots the flood ends up with. With 1000 and 8 this is 8; with 16 and no
        // limit per address it is 16; with 8 and 8 it is 8.
        const std::size_t held = std::min<std::size_t>(test.per_address ? test.per_address : test.max_connections,
                                                       test.max_connections);
        ASSERT_TRUE(eventually([&] { return relay.server().open_connections("127.0.0.1") == held; }));

        // A presenter's companion and phone on other addresses get in at once.
        real_tap(relay, "127.0.0.2", "127.0.0.3");
        EXPECT_LE(relay.server().open_connections("127.0.0.1"), test.abuser_keeps_max);
        // The presenters replace silent connections and do not come on top of them, so the table
        // stays within its size.
        EXPECT_LE(relay.server().open_connections(), test.max_connections);

        // More from the flooding address is refused, and so is logged once.
        const auto more = silent_sockets(io, relay.port(), "127.0.0.1", test.flood);
        ASSERT_TRUE(eventually([&] { return relay.server().open_connections("127.0.0.1") <= held; }));
        real_tap(relay, "127.0.0.4", "127.0.0.5");
        // log() stops the relay first, so its thread has finished writing to the stream before it
        // is read. Nothing after this line may need the relay running.
        const auto log = relay.log();
        // One line has to stand for many refusals: in the first case 292 of the first 300 sockets
        // are over the limit of 8.
        EXPECT_EQ(count_lines(log, "connection from 127.0.0.1 refused"), 1U) << log;
        // Counts lines of any kind, so a flood cannot fill the log with other messages either.
        EXPECT_LT(count_lines(log, ""), 10U) << log;
    }
}

// A client that writes X-Forwarded-For itself is no proxy: its connections
// count against the limit per address like anyone's. Only a trusted proxy's
// are exempt, since each of them carries another client.
TEST(TransportSecurity, OnlyATrustedProxyIsExemptFromTheLimitPerAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> trusted;  // --trusted-proxy values; none: loopback
        const char* source;
        std::size_t held;
    };
    const std::vector<Case> cases{
        {"the proxy on loopback, as behind nginx", {}, "127.0.0.1", 80},
        {"a client where another proxy is listed", {"127.0.0.9"}, "127.0.0.1", 32},
        {"the listed proxy", {"127.0.0.9"}, "127.0.0.9", 80},
        {"a client outside the listed network", {"127.0.0.8/30"}, "127.0.0.12", 32},
        {"a proxy inside the listed network", {"127.0.0.8/30"}, "127.0.0.10", 80},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto config = test_config();
        config.trust_proxy = true;
        // An empty list is valid and stands for loopback, which is why the first case needs no
        // entry.
        const auto proxies = TrustedProxies::parse(test.trusted);
        ASSERT_TRUE(proxies) << proxies.error();
        config.trusted_proxies = *proxies;
        TestRelay relay(config);
        net::io_context io;
        const auto flood = silent_sockets(io, relay.port(), test.source, 80);
        ASSERT_TRUE(eventually([&] { return relay.server().open_connections(test.source) == test.held; }))
            << relay.server().open_connections(test.source);
        // The tap comes from two further addresses, so it goes through whether or not the flooding
        // address was limited.
        real_tap(relay, "127.0.0.2", "127.0.0.3");
    }
}

TEST(TransportSecurity, TrustedProxiesAreAddressesOrNetworks) {
    struct Case {
        std::vector<std::string> entries;
        bool valid;
        std::vector<std::pair<const char*, bool>> peers;  // peer, believed
    };
    const std::vector<Case> cases{
        {{}, true, {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
                    {"192.0.2.1", false}, {"::2", false}, {"128.0.0.1", false}}},
        {{"192.0.2.1"}, true, {{"192.0.2.1", true}, {"::ffff:192.0.2.1", true}, {"192.0.2.2", false},
                              {"127.0.0.1", false}}},
        {{"10.1.2.3/16", "2001:db8::/32"}, true, {{"10.1.200.9", true}, {"10.2.0.1", false},
                                                 {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
                                                 {"::1", false}}},
        {{"0.0.0.0/0"}, true, {{"203.0.113.5", true}, {"2001:db8::1", false}}},
        {{"192.0.2.1/33"}, false, {}},
        {{"::1/129"}, false, {}},
        {{"192.0.2.1/"}, false, {}},
        {{"192.0.2.1/8x"}, false, {}},
        {{"proxy.example.org"}, false, {}},
        {{"192.0.2.1", ""}, false, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.entries.empty() ? std::string("(none)") : test.entries.front());
        const auto proxies = TrustedProxies::parse(test.entries);
        ASSERT_EQ(proxies.has_value(), test.valid);
        if (!proxies) {
            // The message has to name the option, so that whoever started the relay knows which
            // argument to correct.
            EXPECT_NE(proxies.error().find("--trusted-proxy"), std::string::npos) << proxies.error();
            continue;
        }
        for (const auto& [peer, believed] : test.peers) {
            EXPECT_EQ(proxies->contains(net::ip::make_address(peer)), believed) << peer;
        }
    }
    // On the command line: repeatable, and it implies --trust-proxy.
    const std::vector<std::string_view> args{"--trusted-proxy", "192.0.2.1", "--trusted-proxy", "10.0.0.0/8"};
    const auto parsed = parse_options(args);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->trust_proxy);
    EXPECT_EQ(parsed->trusted_proxies, (std::vector<std::string>{"192.0.2.1", "10.0.0.0/8"}));
    // The option needs a value, so ending the command line with it is an error.
    EXPECT_FALSE(parse_options(std::vector<std::string_view>{"--trusted-proxy"}));
    // The switch alone leaves the list empty, which TrustedProxies::parse turns into loopback.
    EXPECT_TRUE(parse_options(std::vector<std::string_view>{"--trust-proxy"})->trusted_proxies.empty());
}

TEST(TransportSecurity, SilentSocketsDoNotKeepTheirSlot) {
    struct Case {
        const char* name;
        bool tls;
        bool handshake;  // TLS: complete the handshake, then say nothing
    };
    const std::vector<Case> cases{
        {"TLS, no handshake", true, false},
        {"TLS, handshake then nothing", true, true},
        {"plain, nothing", false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto config = test_config();
        // The three limits are cut to 300 ms so that the slots come free well within the 5 s that
        // eventually() waits.
        config.handshake_timeout = 300ms;
        config.header_timeout = 300ms;
        config.write_timeout = 300ms;  // the polite close waits this long for a silent peer
        TestRelay relay(config, test.tls);
        std::vector<std::unique_ptr<Client>> handshaken;
        net::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> silent;
        if (test.handshake) {
            // The Client constructor returns once the handshake is complete. Nothing is sent after
            // it, so these connections wait at the stage where a request is due.
            for (int i = 0; i < 5; ++i) handshaken.push_back(std::make_unique<Client>(relay));
        } else {
            silent = silent_sockets(io, relay.port(), "127.0.0.1", 5);
        }
        // All five have to be seen first. Otherwise the check for 0 below could pass before the
        // relay had accepted anything.
        ASSERT_TRUE(eventually([&] { return relay.server().open_connections() == 5; }));
        EXPECT_TRUE(eventually([&] { return relay.server().open_connections() == 0; }));
        // Shows that the short limits still leave a client that does speak enough time.
        real_tap(relay, "127.0.0.2", "127.0.0.3");
    }
}

TEST(TransportSecurity, RefusalsAreLoggedOncePerAddressPerInterval) {
    // One line per address in 10 s, with two addresses tracked by name. The times are passed in,
    // so the test covers 40 s without sleeping.
    RefusalLog log(10s, 2);
    const auto t0 = RefusalLog::Clock::now();
    struct Step {
        const char* group;
        RefusalLog::Clock::duration at;
        std::optional<std::string> line;
    };
    const std::vector<Step> steps{
        {"10.0.0.1", 0s, "connection from 10.0.0.1 refused: full"},
        {"10.0.0.1", 1s, std::nullopt},
        {"10.0.0.1", 2s, std::nullopt},
        {"10.0.0.2", 2s, "connection from 10.0.0.2 refused: full"},
        // Past the addresses it keeps: counted together.
        {"10.0.0.3", 3s, "connection from other addresses refused: full"},
        {"10.0.0.4", 3s, std::nullopt},
        {"10.0.0.1", 11s, "connection from 10.0.0.1 refused: full (2 more refused from it since the last line)"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.group) + " at " + std::to_string(step.at / 1s) + " s");
        EXPECT_EQ(log.refused(step.group, "full", t0 + step.at), step.line);
    }
    // What no line told yet comes out once its interval is over; quiet addresses are forgotten.
    EXPECT_EQ(log.flush(t0 + 14s),
              (std::vector<std::string>{"connection from other addresses refused: full"}));
    EXPECT_EQ(log.flush(t0 + 40s), std::vector<std::string>{});
    EXPECT_EQ(log.addresses(), 0U);
}

TEST(TransportSecurity, TheLimitPerAddressIsAnOption) {
    struct Case {
        std::vector<std::string_view> args;
        std::optional<std::size_t> limit;  // nullopt: refused
    };
    // Without the option the limit is 32. 0 is a valid value, while a negative number, a word or a
    // missing value is an error and does not fall back to the default.
    const std::vector<Case> cases{
        {{}, 32},
        {{"--max-connections-per-address", "4"}, 4},
        {{"--max-connections-per-address", "0"}, 0},
        {{"--max-connections-per-address", "-1"}, std::nullopt},
        {{"--max-connections-per-address", "many"}, std::nullopt},
        {{"--max-connections-per-address"}, std::nullopt},
    };
    for (const auto& test : cases) {
        const auto parsed = parse_options(test.args);
        // Ends the test when the two disagree, so below a parsed result implies that `limit` holds
        // a value and may be dereferenced.
        ASSERT_EQ(parsed.has_value(), test.limit.has_value()) << test.args.size();
        if (parsed) {
            EXPECT_EQ(parsed->max_connections_per_address, *test.limit);
        }
    }
    EXPECT_NE(usage().find("--max-connections-per-address N"), std::string::npos);
}

// The group is the key that connections are counted under. One IPv6 host commonly has a whole /64
// to choose addresses from, so a count per single address would not bind it.
TEST(TransportSecurity, AddressesAreGroupedByHostOrIpv6Network) {
    // The two addresses in 2001:db8:1:2 share a group although their last 64 bits differ;
    // 2001:db8:1:3 is a neighbouring network and counts apart. An IPv4 address in IPv6 form falls
    // in the same group as its plain form.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto& [address, group] : cases) {
        EXPECT_EQ(address_group(net::ip::make_address(address)), group) << address;
    }
}

// ---------------------------------------------------------------------------
// The state folder: nobody else may have written the key or the journal.

class StateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/relay-state-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        // Only the path is set. The folder is not created here, so that a test can let the relay
        // make it or prepare it with a mode of its own.
        dir_ = root_ / "state";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Makes the folder as the relay would, with one session in its journal.
    void make_state() {
        // The client and then the relay are destroyed on return, so no running relay uses the
        // folder when a test inspects it or changes its modes.
        auto config = test_config();
        config.state_dir = dir_;
        TestRelay relay(config);
        Client companion(relay);
        create_session(companion);
    }
    // Tries to build a server on the folder and returns the message of the exception, or an empty
    // string if it started. The server is neither bound nor run: the folder is checked during
    // construction.
    std::string start_error() {
        auto config = test_config();
        config.state_dir = dir_;
        try {
            Server server(config, sessions_for(config), nullptr, log_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    fs::path root_;
    fs::path dir_;
    std::ostringstream log_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
    // If stat fails the zeroed struct gives 0, which matches none of the modes expected below.
    return st.st_mode & 07777;
}

TEST_F(StateFolder, AFolderItMakesIsPrivate) {
    make_state();
    EXPECT_EQ(mode_of(dir_), 0700U);
    EXPECT_EQ(mode_of(dir_ / "key"), 0600U);
    EXPECT_EQ(mode_of(dir_ / "sessions"), 0600U);
    // A second start on the same folder must accept what the first one made, or a relay could not
    // be restarted.
    EXPECT_EQ(start_error(), "");
}

TEST_F(StateFolder, WhatOthersMayWriteIsRefusedWithTheReason) {
    // The usual uid of "nobody" on Linux. What matters here is that it differs from the user
    // running the test.
    constexpr uid_t nobody = 65534;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
        // Giving a file to another user takes root; changing the mode of one's own does not.
        bool needs_root;
    };
    // An empty `file` means the folder itself. The lambda copies the pointer, which stays valid
    // because the callers pass string literals.
    const auto chmod = [](const char* file, mode_t mode) {
        return [=](const fs::path& dir) { ::chmod((file[0] ? dir / file : dir).c_str(), mode); };
    };
    const auto chown = [](const char* file) {
        // A group of -1 leaves the group as it is, so ownership is all that changes.
        return [=](const fs::path& dir) { ASSERT_EQ(::chown((file[0] ? dir / file : dir).c_str(), nobody, -1), 0); };
    };
    // Each reason is matched as a part of the message, so the advice about chmod is checked in
    // just two of the cases. The sticky bit is no excuse: it stops others from removing files they
    // do not own, but they can still create new ones.
    const std::vector<Case> cases{
        {"world-writable folder", chmod("", 0777), "state can be written by other users (mode 0777); make it private with chmod 700", false},
        {"group-writable folder", chmod("", 0770), "state can be written by other users (mode 0770)", false},
        {"sticky world-writable folder", chmod("", 01777), "state can be written by other users (mode 1777)", false},
        {"group-writable key", chmod("key", 0620), "key can be written by other users (mode 0620); make it private with chmod 600", false},
        {"world-writable journal", chmod("sessions", 0602), "sessions can be written by other users (mode 0602)", false},
        {"folder of another user", chown(""), "state belongs to another user (uid 65534)", true},
        {"key of another user", chown("key"), "key belongs to another user (uid 65534)", true},
        {"journal of another user", chown("sessions"), "sessions belongs to another user (uid 65534)", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Skips this case alone; GTEST_SKIP would leave the test and drop the cases after it.
        if (test.needs_root && ::geteuid() != 0) {
            std::cout << "not run (needs root to give a file away): " << test.name << '\n';
            continue;
        }
        // Each case starts from a fresh folder. What the one before spoiled would otherwise be
        // refused first and hide the reason under test.
        fs::remove_all(dir_);
        make_state();
        test.spoil(dir_);
        const auto error = start_error();
        EXPECT_NE(error.find(test.reason), std::string::npos) << error;
    }
}

TEST_F(StateFolder, APlantedKeyOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the planted key to another user";
    // An attacker who could write the folder once plants a key they know.
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    {
        // The braces close the stream, so the bytes are in the file before its mode and owner are
        // changed.
        std::ofstream key(dir_ / "key", std::ios::binary);
        // The key has the right size, and the mode set below is the private one, so the owner is
        // what is left for the relay to object to.
        key << std::string(SessionKey::size, '\0');
    }
    ::chmod((dir_ / "key").c_str(), 0600);
    ASSERT_EQ(::chown((dir_ / "key").c_str(), 65534, -1), 0);
    EXPECT_NE(start_error().find("belongs to another user"), std::string::npos);
}

TEST_F(StateFolder, TheRelayExitsWithTheReason) {
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0777);
    // Runs the real program through the shell. 2>&1 joins its error output to the pipe, since
    // popen reads standard output alone.
    const std::string command = std::string(RELAY_BINARY) + " --listen 127.0.0.1:0 --state-dir " + dir_.string() +
                                " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    // Called after the output has been read to its end. It waits for the program and returns a
    // wait status, not an exit code.
    const int status = ::pclose(out);
    // Tells a normal exit from death by a signal; the exit code below has a meaning only for the
    // former.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("vavezev-relay: " + dir_.string() + " can be written by other users"), std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// TLS: forward-secret AEAD suites only for TLS 1.2, the server's order, HSTS.

// Certificates of both key types: the suites a client can agree on depend on it.
struct Credentials {
    std::string cert;
    std::string key;
};

// Makes a self-signed RSA certificate with the openssl program, which must be on the path. A pair
// already in `dir` is used again. -nodes leaves the key without a passphrase, so loading it asks
// for nothing.
Credentials rsa_credentials(const fs::path& dir) {
    const auto cert = dir / "rsa.pem";
    const auto key = dir / "rsa.key";
    if (!fs::exists(cert)) {
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                                    key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make an RSA certificate");
    }
    return {cert.string(), key.string()};
}

// A failed handshake leaves `cipher` empty, which is also how the cases below write an expected
// failure.
struct Handshake {
    bool ok = false;
    std::string cipher;
};

// A TLS handshake offering only `ciphers` (TLS 1.2) or TLS 1.3 when `ciphers` is empty.
Handshake try_handshake(std::uint16_t port, const std::string& ciphers) {
    // Uses OpenSSL directly to control the version and the suites offered. A client context does
    // not verify the peer unless told to, so the self-signed RSA certificate causes no failure and
    // the result depends on the suites.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (ciphers.empty()) {
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    } else {
        // The cipher list governs TLS 1.2 and older only; TLS 1.3 has suites of its own. Without
        // this cap both sides could settle on 1.3 and the list would have no effect.
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        // Security level 0, so that the client really offers old suites.
        if (SSL_CTX_set_cipher_list(ctx.get(), (ciphers + ":@SECLEVEL=0").c_str()) != 1) return {};
    }
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The descriptor still belongs to `socket`, which is declared before `ssl` and so closes after
    // it is freed. The socket is blocking, so a single SSL_connect call runs the handshake to its
    // end.
    SSL_set_fd(ssl.get(), socket.native_handle());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    Handshake h;
    h.ok = SSL_connect(ssl.get()) == 1;
    if (h.ok) {
        h.cipher = SSL_get_cipher_name(ssl.get());
        SSL_shutdown(ssl.get());
    }
    return h;
}

TEST(TransportSecurity, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
    char name[] = "/tmp/relay-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path dir = name;
    const auto rsa = rsa_credentials(dir);
    // The test CA's certificate serves the ECDSA cases. Both key types are needed because an
    // ECDHE-RSA suite cannot be agreed with an ECDSA key, nor the other way round.
    const Credentials ec{test_ca_dir() + "/server.pem", test_ca_dir() + "/server.key"};

    struct Case {
        const char* name;
        const Credentials* credentials;
        std::string offered;
        std::string chosen;  // empty: the handshake fails
    };
    // The suites that fail lack an ephemeral key exchange or an AEAD cipher, except for
    // finite-field DHE with AES-GCM, which has both and is refused all the same. In the server
    // order case the CBC suite is out, and of the two left the server takes AES-128-GCM although
    // the client lists it last.
    const std::vector<Case> cases{
        {"RSA key exchange, CBC-SHA1", &rsa, "AES128-SHA", ""},
        {"RSA key exchange, AES-GCM", &rsa, "AES128-GCM-SHA256", ""},
        {"ECDHE, CBC-SHA1 (RSA)", &rsa, "ECDHE-RSA-AES128-SHA", ""},
        {"ECDHE, CBC-SHA256 (RSA)", &rsa, "ECDHE-RSA-AES128-SHA256", ""},
        {"ECDHE, CBC-SHA1 (ECDSA)", &ec, "ECDHE-ECDSA-AES256-SHA", ""},
        {"finite-field DHE, AES-GCM", &rsa, "DHE-RSA-AES128-GCM-SHA256", ""},
        {"ECDHE, AES-GCM (RSA)", &rsa, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE, ChaCha20 (RSA)", &rsa, "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"ECDHE, AES-GCM (ECDSA)", &ec, "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        // The client would rather have AES-256 or a CBC suite; the server's order wins.
        {"server order", &ec, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.3", &ec, "", "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto ctx = make_tls_context(test.credentials->cert, test.credentials->key);
        ASSERT_TRUE(ctx.has_value()) << ctx.error();
        std::ostringstream log;
        const auto config = test_config();
        // Built directly because TestRelay loads the test CA's certificate and has no way to take
        // another.
        Server server(config, sessions_for(config), *ctx, log);
        const auto bound = server.listen("127.0.0.1", 0);
        ASSERT_TRUE(bound.has_value());
        std::thread serving([&] { server.run(); });
        const auto h = try_handshake(bound->port(), test.offered);
        // Stopped and joined before the checks. The thread uses `server` by reference, and
        // destroying a thread that was not joined would end the program.
        server.stop();
        serving.join();
        // A wrong outcome either way is caught: a suite that should fail but is agreed on, and one
        // that should work but is not.
        EXPECT_EQ(h.ok, !test.chosen.empty());
        EXPECT_EQ(h.cipher, test.chosen);
    }
    fs::remove_all(dir);
}

TEST(TransportSecurity, EveryAnswerThatReachesABrowserOverTlsCarriesHsts) {
    struct Case {
        const char* name;
        bool tls;
        std::string public_origin;  // empty: the relay's own
        bool hsts;
    };
    // The header follows the public origin and not the relay's own socket: a plain relay whose
    // public address is https sends it, and one reached over http does not.
    const std::vector<Case> cases{
        {"TLS", true, "", true},
        {"plain behind an HTTPS proxy", false, "https://relay.example.org", true},
        {"plain, reached over HTTP", false, "", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TestRelay relay(test_config(), test.tls);
        if (!test.public_origin.empty()) {
            std::promise<void> set;
            // The relay's thread is already running, so the origin is changed on that thread
            // through its io_context.
            net::post(relay.server().io(), [&] {
                relay.server().set_public_origin(test.public_origin);
                set.set_value();
            });
            // Waits until the change is made. This also keeps `set` alive, which the posted lambda
            // uses by reference, and ensures that the requests below see the new origin.
            set.get_future().wait();
        }
        Client client(relay);
        // Supplies an id and a token, so that the answers include a poll that is accepted as well
        // as one refused for want of a token.
        const auto s = create_session(client);
        const std::string expected = test.hsts ? "max-age=31536000" : "";
        std::vector<std::pair<std::string, TestResponse>> answers;
        answers.emplace_back("page", client.get("/"));
        answers.emplace_back("not found", client.get("/nothing-here"));
        answers.emplace_back("poll", client.get(s.poll_target(), s.companion_token));
        answers.emplace_back("no token", client.get(s.poll_target()));
        // Sent on a connection of its own, so that whatever it does to that connection leaves
        // `client` alone.
        answers.emplace_back("bad request line", Client(relay).raw("NOT HTTP\r\n\r\n"));
        for (const auto& [what, res] : answers) {
            // header() gives an empty string for a missing field, so an empty `expected` means the
            // header must not be there. 31536000 seconds are 365 days.
            EXPECT_EQ(res.header("strict-transport-security"), expected) << what << " (" << res.status << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// Body framing: any transfer coding but a lone "chunked" is refused.

TEST(TransportSecurity, AnyTransferCodingButALoneChunkedIsRefusedWithOneAnswer) {
    TestRelay relay(test_config());
    // What a relay that framed the body differently would take for a second request.
    const std::string smuggled = "GET /api/relay/poll HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // The request wrapped as one well-formed chunk. It is 49 bytes long and chunk sizes are
    // hexadecimal, so this is "31", the 49 bytes, and the zero chunk that ends the body.
    const std::string chunk = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", smuggled.size());
        return std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    }();
    // In the last two cases the body has two possible ends. Going by the length of 5, it would be
    // "31", the line break and "G", with the rest read as further requests; going by the chunks,
    // it would be all of it. Both orders of the fields are tried, so the result cannot depend on
    // which comes first.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
        {"identity", "Transfer-Encoding: identity\r\n"},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n"},
        {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"empty", "Transfer-Encoding: \r\n"},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
        {"length with chunked after it", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& [name, fields] : refused) {
        SCOPED_TRACE(name);
        // A new connection for each case, since a refusal ends the one it came on.
        Client client(relay);
        // Written out by hand: Client::request() calls prepare_payload(), which sets the framing
        // fields itself.
        const auto res = client.raw("POST /api/relay/sessions HTTP/1.1\r\nHost: localhost\r\n"
                                    "Content-Type: application/json\r\n" +
                                    fields + "\r\n" + chunk);
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.json().at("error"), "Malformed request");
        // The answer must announce the close, so that a client does not send another request on
        // this connection.
        EXPECT_FALSE(res.keep_alive);
        // No second answer: the connection ends after the one.
        EXPECT_TRUE(client.closed_by_server());
    }

    // A lone "chunked", in any case and with blanks around it, is read as
    // chunks; the connection goes on to the next request.
    for (const std::string value : {"chunked", "Chunked", " CHUNKED "}) {
        SCOPED_TRACE(value);
        Client client(relay);
        // The value follows the colon directly, so the blanks around " CHUNKED " are the ones
        // tested. The body is one chunk of 2 bytes, "{}", and the zero chunk that ends it.
        const auto created = client.raw(
            "POST /api/relay/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding:" + value + "\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
        EXPECT_EQ(created.status, 201) << created.body;
        // Works only if the relay read the chunked body to its exact end; bytes left over would be
        // taken for the start of this request.
        EXPECT_EQ(client.get("/").status, 200);
    }
    // The same relay that refused all of the above still serves a presenter.
    real_tap(relay, "127.0.0.2", "127.0.0.3");
}

}  // namespace
}  // namespace relay::testing
