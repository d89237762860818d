// Attacks on the relay's requests, each in a bounded form on loopback, and
// what the relay does about them, while a presenter's real session, made
// before the attack, keeps working throughout: its phone taps and its
// companion's poll takes the tap. Many client addresses come from
// X-Forwarded-For, as behind a reverse proxy.
#include "server/trusted_proxies.hpp"
#include "test_relay.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace relay::testing {
namespace {

using nlohmann::json;
using Headers = std::map<std::string, std::string>;

constexpr std::string_view presenter = "198.51.100.7";

// The n-th address of a wide range of IPv4 clients, or of one IPv6 /48, each
// in a /64 of its own.
std::string address(int n) { return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }
std::string address_in_48(int n) {
    char subnet[8];
    const auto end = std::to_chars(subnet, subnet + sizeof subnet, n % 65536, 16).ptr;
    return "2001:db8:aa:" + std::string(subnet, end) + "::" + std::to_string(n % 7 + 1);
}
// The n-th of many wrong codes, each of a code's length and alphabet.
std::string wrong_code(int n) {
    std::string code(code_length, 'Z');
    for (auto c = code.rbegin(); c != code.rend() && n > 0; ++c, n /= static_cast<int>(code_alphabet.size())) {
        *c = code_alphabet[static_cast<std::size_t>(n) % code_alphabet.size()];
    }
    return code;
}

// What every attack shares: a relay behind a trusted proxy, one connection to
// it, and a presenter's session made and polled before the attack.
struct Scene {
    explicit Scene(RelayConfig config) : holds(config.handler.hold_ms > 0), relay(std::move(config)), client(relay) {
        real = create_from(presenter);
        // Where polls are held, one with a tap waiting for it returns at once.
        if (holds) {
            EXPECT_EQ(tap(real, "next").status, 202);
        }
        EXPECT_EQ(client.get(real.poll_target(), real.companion_token).status, 200);
    }

    TestResponse from(std::string_view client_address, http::verb method, const std::string& target,
                      std::optional<std::string> body = {}, Headers headers = {}) {
        headers["X-Forwarded-For"] = std::string(client_address);
        return client.request(method, target, std::move(body), headers);
    }
    TestResponse create(std::string_view client_address, Headers headers = {}) {
        return from(client_address, http::verb::post, "/api/relay/sessions", "{}", std::move(headers));
    }
    TestSession create_from(std::string_view client_address) {
        const auto res = create(client_address);
        EXPECT_EQ(res.status, 201) << res.body;
        TestSession s;
        if (res.status != 201) return s;
        const auto j = res.json();
        s.id = j.at("sessionId");
        s.code = j.at("code");
        s.companion_token = j.at("companionToken");
        s.remote_url = j.at("remoteUrl");
        s.phone_token = s.remote_url.substr(s.remote_url.find('#') + 1);
        return s;
    }
    // A POST whose Content-Type is `content_type`, as a form on another site could send it.
    TestResponse post_as(std::string_view client_address, const std::string& target, const std::string& content_type,
                         const std::string& body) {
        return client.raw("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: " +
                          std::string(client_address) + "\r\nContent-Type: " + content_type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    TestResponse pair(std::string_view client_address, const std::string& code, Headers headers = {}) {
        return from(client_address, http::verb::post, "/api/relay/pair", json{{"code", code}}.dump(), std::move(headers));
    }
    TestResponse tap(const TestSession& s, const std::string& action) {
        return client.request(http::verb::post, s.command_target(), json{{"action", action}}.dump(),
                              {{"Authorization", "Bearer " + s.phone_token}});
    }
    std::optional<std::string> poll(const TestSession& s) {
        const auto res = client.get(s.poll_target(), s.companion_token);
        EXPECT_EQ(res.status, 200) << res.body;
        if (res.status != 200 || res.json().at("command").is_null()) return std::nullopt;
        return res.json().at("command").get<std::string>();
    }

    // The presenter's phone taps and the computer takes the tap.
    void real_session_works() {
        const auto res = tap(real, "next");
        EXPECT_EQ(res.status, 202) << res.body;
        EXPECT_EQ(poll(real), "next");
    }

    // A request sent on a connection of its own, to be held there; from
    // `client_address` when given (a forwarded one).
    std::unique_ptr<Client> hold(const std::string& target, const std::string& token, std::string_view client_address = {},
                                 std::string_view method = "GET") {
        auto c = std::make_unique<Client>(relay);
        std::string head = std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                           token + "\r\n";
        if (!client_address.empty()) head += "X-Forwarded-For: " + std::string(client_address) + "\r\n";
        head += method == "POST" ? "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"action\":\"next\"}"
                                 : "\r\n";
        c->send(head);
        return c;
    }
    // A phone page's fetch of its slot's next message, held until one comes.
    std::unique_ptr<Client> hold_fetch(const TestSession& s, int page, std::string_view client_address = {}) {
        return hold(s.frame_target("page-" + std::to_string(page)), s.phone_token, client_address);
    }
    std::unique_ptr<Client> hold_poll(const TestSession& s) { return hold(s.poll_target(), s.companion_token); }

    bool holds;
    TestRelay relay;
    Client client;
    TestSession real;
};

// Polls, status requests and fetches held for longer than any test takes.
void holding(RelayConfig& c) {
    c.handler.hold_ms = 30'000;
    c.handler.status_hold_ms = 30'000;
}

// Connections that send nothing at all, from the test's address.
std::vector<std::unique_ptr<tcp::socket>> idle_sockets(net::io_context& io, std::uint16_t port, int count) {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

// Waits, with a deadline, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

RelayConfig proxied() {
    auto config = test_config();
    config.trust_proxy = true;
    return config;
}

struct Attack {
    const char* id;  // the test's name
    const char* name;
    std::function<void(RelayConfig&)> configure;
    std::function<void(Scene&)> attack_and_check;
    bool reads_log = false;  // stops the relay to read its log, after checking the real session itself
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

const std::vector<Attack>& attacks() {
    static const std::vector<Attack> rows{
        // A relay whose listed proxy is elsewhere: the test's client, on
        // loopback, is no proxy, and what it writes in X-Forwarded-For is
        // not believed.
        {"ForgedForwardedForCountsAsThePeerForCreations", "sessions made with a forged X-Forwarded-For count as the peer's",
         [](RelayConfig& c) { c.trusted_proxies = *TrustedProxies::parse(std::vector<std::string>{"192.0.2.1"}); },
         [](Scene& s) {
             int created = 0;
             for (int i = 0; i < 60; ++i) created += s.create(address(i)).status == 201;
             // The presenter's session was the peer's first of the minute.
             EXPECT_EQ(created, static_cast<int>(StoreLimits{}.sessions_per_client_per_minute) - 1);
         }},
        {"ForgedForwardedForCountsAsThePeerForWrongCodes", "wrong codes sent with a forged X-Forwarded-For count as the peer's",
         [](RelayConfig& c) { c.trusted_proxies = *TrustedProxies::parse(std::vector<std::string>{"192.0.2.1"}); },
         [](Scene& s) {
             int not_found = 0;
             for (int i = 0; i < 30; ++i) not_found += s.pair(address(i), "ZZZZZ" + std::to_string(i % 8 + 2)).status == 404;
             EXPECT_EQ(not_found, static_cast<int>(StoreLimits{}.pair_failures_per_client_per_minute));
         }},
        {"GuessesFromManyAddressesStopAtTheRelayWideBudget", "wrong codes from thousands of addresses stop at the relay-wide budget",
         [](RelayConfig& c) { c.store.pair_failures_per_hour = 40; },
         [](Scene& s) {
             int not_found = 0, paused = 0;
             for (int i = 0; i < 2000; ++i) {
                 const auto res = s.pair(address(i), "ZZZZZ" + std::to_string(i % 8 + 2));
                 if (res.status == 404) ++not_found;
                 if (res.status == 429 && res.body.find("paused") != std::string::npos) ++paused;
             }
             EXPECT_EQ(not_found, 40);
             EXPECT_EQ(paused, 2000 - 40);
             // Even the right code is refused now, so a lucky guess gets nothing...
             const auto right = s.pair(address(5000), s.real.code);
             EXPECT_EQ(right.status, 429);
             EXPECT_EQ(right.body.find("remoteUrl"), std::string::npos);
             EXPECT_GT(std::atoi(right.header("retry-after").c_str()), 3000);
             // ...while phones that hold their session's token go on.
         }},
        {"AddressesOfOneIpv6Slash48CountAsOne", "addresses of one IPv6 /48, each in its own /64, count as one client",
         [](RelayConfig& c) { c.store.pair_failures_per_client_per_minute = 10; },
         [](Scene& s) {
             int limited = 0;
             for (int i = 0; i < 200; ++i) limited += s.pair(address_in_48(i), wrong_code(i)).status == 429;
             EXPECT_EQ(limited, 190);
             EXPECT_EQ(s.pair("2001:db8:ab::1", wrong_code(0)).status, 404) << "a neighbouring /48 is another client";
             EXPECT_EQ(s.pair("2001:db8:ab:ffff::2", wrong_code(1)).status, 404);
             EXPECT_EQ(s.pair("::ffff:192.0.2.1", wrong_code(2)).status, 404);
         }},
        // Each address stays within its own allowance a minute, so only the
        // relay-wide budget could stop them: as many wrong codes as paused
        // typed pairing for everyone when codes were short.
        {"WrongCodesFromAFewAddressesLeaveTypedPairingOpen",
         "a burst of wrong codes from a few addresses leaves typed pairing open for a presenter",
         [](RelayConfig&) {},
         [](Scene& s) {
             const int per_address = static_cast<int>(StoreLimits{}.pair_failures_per_client_per_minute);
             int not_found = 0;
             for (int a = 0; a < 16; ++a) {
                 for (int i = 0; i < per_address; ++i) {
                     not_found += s.pair(address(a), wrong_code(a * per_address + i)).status == 404;
                 }
             }
             EXPECT_EQ(not_found, 16 * per_address);
             // The presenter types the code the window shows, as it shows it.
             const auto typed = s.real.code.substr(0, 3) + " " + s.real.code.substr(3);
             const auto res = s.pair("192.0.2.30", typed);
             ASSERT_EQ(res.status, 200) << res.body;
             EXPECT_EQ(page_of(res.json().at("remoteUrl")), page_of(s.real.remote_url));
         }},
        // A relay sized for ten million sessions derives a budget small
        // enough to spend here; the guesses it lets through stay within the
        // bound on takeovers.
        {"TheRelayWideBudgetKeepsGuessedSessionsBelowTheBound",
         "the wrong codes let through over a session's lifetime find a live session with odds below 0.009",
         [](RelayConfig& c) {
             c.store.max_sessions = 10'000'000;
             c.store.session_ttl_ms = 4 * hour_ms;
             c.store.pair_failures_per_client_per_minute = 1;
         },
         [](Scene& s) {
             int not_found = 0, paused = 0;
             for (int i = 0; i < 400; ++i) {
                 const auto res = s.pair(address(i), wrong_code(i));
                 not_found += res.status == 404;
                 paused += res.status == 429 && res.body.find("paused") != std::string::npos;
             }
             EXPECT_EQ(not_found + paused, 400);
             EXPECT_GT(paused, 0) << "the budget was never spent";
             // A 4-hour lifetime meets at most 5 hourly windows.
             const double codes = std::pow(static_cast<double>(code_alphabet.size()), static_cast<double>(code_length));
             const double takeovers = not_found * 5.0 * 10'000'000 / codes;
             EXPECT_LE(takeovers, 0.009);
             // The budget is not needlessly small either.
             EXPECT_GT(takeovers, 0.008);
         }},
        {"AFullLimiterTableKeepsCounting", "a full limiter table keeps counting: new addresses share one window",
         [](RelayConfig& c) {
             c.store.max_tracked_clients = 100;
             c.store.pair_failures_per_client_per_minute = 5;
             c.store.pair_failures_per_hour = 1'000'000;
         },
         [](Scene& s) {
             for (int i = 0; i < 100; ++i) ASSERT_EQ(s.pair(address(i), "ZZZZZZ").status, 404);
             // The table is full: a hundred fresh addresses together get one client's five tries.
             int tried = 0;
             for (int i = 100; i < 200; ++i) tried += s.pair(address(i), "ZZZZZZ").status == 404;
             EXPECT_EQ(tried, 5);
             // And a fresh address that tries 2,000 times is refused from its first try on.
             int answered = 0;
             for (int i = 0; i < 2000; ++i) answered += s.pair("192.0.2.55", "ZZZZZZ").status != 429;
             EXPECT_EQ(answered, 0);
         }},
        {"OneCodePairsAFewPhones", "one code pairs a few phones, each with a token of its own, then no more",
         [](RelayConfig& c) { c.store.phones_per_code = 3; },
         [](Scene& s) {
             std::set<std::string> tokens{s.real.phone_token};
             for (int i = 0; i < 3; ++i) {
                 const auto res = s.pair(address(i), s.real.code);
                 ASSERT_EQ(res.status, 200) << res.body;
                 const std::string url = res.json().at("remoteUrl");
                 EXPECT_EQ(page_of(url), page_of(s.real.remote_url));
                 tokens.insert(token_of(url));
             }
             EXPECT_EQ(tokens.size(), 4u);
             EXPECT_EQ(s.pair(address(3), s.real.code).status, 404);
             // The remote link's pages share its token and count by the ids they give themselves.
             for (const auto* phone : {"page-one", "page-two", "page-one"}) {
                 const auto res = s.client.get(s.real.status_target() + "&phone=" + phone, s.real.phone_token);
                 ASSERT_EQ(res.status, 200);
             }
             EXPECT_EQ(s.client.get(s.real.status_target(), s.real.phone_token).json().at("phones"), 2);
             EXPECT_EQ(s.client.get(s.real.status_target() + "&phone=a%20b", s.real.phone_token).status, 400);
         }},
        // A phone that paired with the code and only taps, never asking for
        // the session's status, counts on every phone all the same; whoever
        // read the code and paired it out leaves the presenter's own link
        // working, and shows on it.
        {"APhonePairedByCodeCountsByItsTokenWhateverItAsks",
         "a phone paired with the code counts from its first request, even when it only taps, and an intruder "
         "who pairs the code out shows on the presenter's phone, whose link keeps working",
         [](RelayConfig& c) { c.store.phones_per_code = 3; },
         [](Scene& s) {
             const auto phones = [&] {
                 const auto res = s.client.get(s.real.status_target() + "&phone=presenter", s.real.phone_token);
                 EXPECT_EQ(res.status, 200);
                 return res.status == 200 ? res.json().at("phones").get<int>() : -1;
             };
             EXPECT_EQ(phones(), 1);
             std::vector<std::string> intruder;
             for (int i = 0; i < 3; ++i) {
                 const auto res = s.pair(address(20), s.real.code);
                 ASSERT_EQ(res.status, 200) << res.body;
                 intruder.push_back(token_of(res.json().at("remoteUrl")));
             }
             // Paired but not used yet: not a phone on the session.
             EXPECT_EQ(phones(), 1);
             const auto tap = [&](const std::string& token) {
                 return s.from(address(20), http::verb::post, s.real.command_target(), R"({"action":"blank"})",
                               {{"Authorization", "Bearer " + token}});
             };
             EXPECT_EQ(tap(intruder[0]).status, 202);
             EXPECT_EQ(phones(), 2);
             EXPECT_EQ(tap(intruder[0]).status, 202);
             EXPECT_EQ(phones(), 2);  // one phone, however often it taps
             for (const auto& token : intruder) EXPECT_EQ(tap(token).status, 202);
             EXPECT_EQ(phones(), 4);
             // The code pairs no more, the count stays; a token made up for a
             // pairing that never was, or cut short, is refused.
             EXPECT_EQ(s.pair(address(21), s.real.code).status, 404);
             EXPECT_EQ(tap("4." + intruder[2].substr(2)).status, 401);
             EXPECT_EQ(tap("01." + intruder[0].substr(2)).status, 401);
             EXPECT_EQ(tap(intruder[0].substr(2)).status, 401);
             EXPECT_EQ(phones(), 4);
             // The computer takes the intruder's five taps; the presenter's link,
             // which is not the code's, goes on working (real_session_works()).
             for (int i = 0; i < 5; ++i) EXPECT_EQ(s.poll(s.real), "blank");
         }},
        {"NoPairingByGet", "pairing by GET is refused and a code in the start page's address is not used",
         [](RelayConfig&) {},
         [](Scene& s) {
             EXPECT_EQ(s.from(address(1), http::verb::get, "/api/relay/pair?code=" + s.real.code).status, 405);
             const auto page = s.from(address(1), http::verb::get, "/?code=" + s.real.code);
             EXPECT_EQ(page.status, 200);
             EXPECT_EQ(page.body.find(s.real.phone_token), std::string::npos);
         }},
        {"OneAddressHoldsOnlyItsShareOfSessions", "one address cannot hold more than its share of sessions",
         [](RelayConfig& c) {
             c.store.open_sessions_per_client = 5;
             c.store.sessions_per_client_per_minute = 1000;
         },
         [](Scene& s) {
             int made = 0;
             for (int i = 0; i < 50; ++i) made += s.create("203.0.113.66").status == 201;
             EXPECT_EQ(made, 5);
             EXPECT_EQ(s.create("203.0.113.66").status, 429);
             EXPECT_EQ(s.create("203.0.113.67").status, 201);
         }},
        {"AFullRelayStillServesANewPresenter", "a relay filled from many addresses still serves a new presenter",
         [](RelayConfig& c) {
             c.store.max_sessions = 40;
             c.store.open_sessions_per_client = 8;
             c.store.sessions_per_client_per_minute = 1000;
         },
         [](Scene& s) {
             int made = 0;
             for (int i = 0; i < 10; ++i) {
                 for (int j = 0; j < 8; ++j) made += s.create(address(i)).status == 201;
             }
             EXPECT_GE(made, 39);
             const auto* memory = memory_store(s.relay.server());
             if (memory) {
                 EXPECT_EQ(memory->size(), 40u);
             }
             // The newcomers take from the clients that hold the most, never from the presenter.
             for (int i = 0; i < 5; ++i) {
                 const auto res = s.create("192.0.2." + std::to_string(i + 1));
                 EXPECT_EQ(res.status, 201) << res.body;
             }
             if (memory) {
                 EXPECT_EQ(memory->size(), 40u);
             }
         }},
        {"ARelayFilledOneSessionPerAddressGivesWayOnceTheyGoUnpolled",
         "a relay filled with one unpolled session from each of many addresses serves a new presenter soon, "
         "and its log of creations stays short",
         [](RelayConfig& c) {
             c.store.max_sessions = 300;
             c.store.unpolled_grace_ms = 2000;
         },
         [](Scene& s) {
             const auto began = std::chrono::steady_clock::now();
             int made = 0;
             for (int i = 0; i < 300; ++i) made += s.create(address(i)).status == 201;
             // Nobody holds more than a newcomer would. While every session is
             // young (a build with sanitizers may fill the relay more slowly
             // than the grace), the newcomer is refused and the presenter
             // holds the last place.
             if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1500)) {
                 EXPECT_EQ(made, 299);
                 EXPECT_EQ(s.create("192.0.2.1").status, 503);
             }
             std::this_thread::sleep_until(began + std::chrono::milliseconds(2300));
             const auto newcomer = s.create_from("192.0.2.1");
             EXPECT_EQ(s.client.get(newcomer.poll_target(), newcomer.companion_token).status, 200);
             s.real_session_works();
             const auto log = s.relay.log();
             std::size_t lines = 0;
             for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
             EXPECT_LE(lines, 280u);
             EXPECT_NE(log.find("created from other addresses"), std::string::npos);
             EXPECT_NE(log.find("ended to make room for a new one"), std::string::npos);
         },
         true},
        {"ARelayFilledWithSessionsPolledOnceGivesWayOnceTheirComputersGoIdle",
         "a relay filled with one session from each of many addresses, each polled once, serves a new presenter "
         "once their computers have gone idle, taking the one idle longest and never a computer that polls",
         [](RelayConfig& c) {
             c.store.max_sessions = 30;
             c.store.idle_companion_ms = 2000;
         },
         [](Scene& s) {
             const auto began = std::chrono::steady_clock::now();
             std::vector<TestSession> filled;
             for (int i = 0; i < 29; ++i) {
                 filled.push_back(s.create_from(address(i)));
                 EXPECT_EQ(s.client.get(filled.back().poll_target(), filled.back().companion_token).status, 200);
                 // Each computer last seen at a later millisecond than the one
                 // before; the presenter's polls all along.
                 std::this_thread::sleep_for(std::chrono::milliseconds(3));
                 s.poll(s.real);
             }
             // Every computer polled lately: while that holds, no room.
             if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1500)) {
                 EXPECT_EQ(s.create("192.0.2.1").status, 503);
             }
             // The presenter's computer goes on polling; the others never poll again.
             while (std::chrono::steady_clock::now() < began + std::chrono::milliseconds(2600)) {
                 s.poll(s.real);
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
             }
             s.poll(s.real);
             const auto newcomer = s.create_from("192.0.2.1");
             EXPECT_EQ(s.client.get(newcomer.poll_target(), newcomer.companion_token).status, 200);
             // The first one filled, idle longest, gave way; the next did not.
             EXPECT_EQ(s.client.get(filled[0].status_target(), filled[0].phone_token).status, 401);
             EXPECT_EQ(s.client.get(filled[1].status_target(), filled[1].phone_token).status, 200);
         }},
        {"ASessionNeverPolledEndsSoon", "a session its computer never polls ends after a short while",
         [](RelayConfig& c) { c.store.first_poll_ms = 300; },
         [](Scene& s) {
             const auto orphan = s.create_from(address(9));
             ASSERT_EQ(s.client.get(orphan.status_target(), orphan.phone_token).status, 200);
             int status = 200;
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             while (status == 200 && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 status = s.client.get(orphan.status_target(), orphan.phone_token).status;
             }
             EXPECT_EQ(status, 401);
             // Polled once, the presenter's session lives on past that time.
             EXPECT_EQ(s.client.get(s.real.status_target(), s.real.phone_token).status, 200);
         }},
        {"AnotherSitesPageCannotActForItsVisitor", "another site's page cannot create sessions or pair in its visitor's name",
         [](RelayConfig& c) { c.store.sessions_per_client_per_minute = 3; },
         [](Scene& s) {
             const Headers hostile{{"Origin", "https://evil.example"}};
             for (int i = 0; i < 20; ++i) EXPECT_EQ(s.create(presenter, hostile).status, 403);
             EXPECT_EQ(s.pair(presenter, "ZZZZZZ", hostile).status, 403);
             EXPECT_EQ(s.client.request(http::verb::post, s.real.command_target(), R"({"action":"next"})",
                                        {{"Authorization", "Bearer " + s.real.phone_token}, {"Origin", "null"}})
                           .status,
                       403);
             // A form may send text/plain across sites without asking: JSON is required.
             EXPECT_EQ(s.post_as(presenter, "/api/relay/sessions", "text/plain", "{}").status, 415);
             EXPECT_EQ(s.post_as(presenter, "/api/relay/pair", "application/x-www-form-urlencoded", "code=ZZZZZZ").status,
                       415);
             // The relay's own pages and native clients (no Origin) go on; the
             // hostile page spent none of the presenter's allowance.
             EXPECT_EQ(s.create(presenter, {{"Origin", s.relay.origin()}}).status, 201);
             EXPECT_EQ(s.post_as(presenter, "/api/relay/sessions", "Application/JSON; charset=utf-8", "{}").status, 201);
         }},
        {"StaleTapsAreDroppedAndThePhoneIsTold", "taps queued while the computer is away are dropped once stale, and the phone is told",
         [](RelayConfig& c) { c.store.command_max_age_ms = 200; },
         [](Scene& s) {
             for (int i = 0; i < 5; ++i) ASSERT_EQ(s.tap(s.real, "next").status, 202);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the computer is away this long
             EXPECT_EQ(s.tap(s.real, "previous").status, 202);
             EXPECT_EQ(s.poll(s.real), "previous");
             EXPECT_EQ(s.poll(s.real), std::nullopt);
             const auto status = s.client.get(s.real.status_target(), s.real.phone_token).json();
             EXPECT_EQ(status.at("delivered"), 6);
             EXPECT_EQ(status.at("dropped"), 5);
             // Delivered and dropped taps interleave: the last one settled tells which.
             ASSERT_EQ(s.tap(s.real, "end").status, 202);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             EXPECT_EQ(s.poll(s.real), std::nullopt);
             const auto after = s.client.get(s.real.status_target(), s.real.phone_token).json();
             EXPECT_EQ(after.at("delivered"), 7);
             EXPECT_EQ(after.at("dropped"), 7);
         }},
        {"RefusalsAreLoggedAggregatedWithoutSecrets", "refusals are logged, aggregated and without secrets",
         [](RelayConfig&) {},
         [](Scene& s) {
             for (int i = 0; i < 300; ++i) s.pair("203.0.113.9", s.real.code + "X");
             for (int i = 0; i < 300; ++i) s.client.get(s.real.poll_target(), "forged-" + std::to_string(i));
             for (int i = 0; i < 300; ++i) s.pair(address(i), "ZZZZZZ");
             s.real_session_works();
             const auto log = s.relay.log();
             std::size_t lines = 0, refused = 0;
             for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
                 ++lines;
                 refused += log.compare(log.find(' ', at) + 1, 8, "refused:") == 0;
                 if (log.find('\n', at) == std::string::npos) break;
             }
             EXPECT_NE(log.find("refused: wrong pairing code from 203.0.113.9"), std::string::npos) << log;
             EXPECT_NE(log.find("refused: pairing attempt limit from 203.0.113.9"), std::string::npos) << log;
             EXPECT_NE(log.find("refused: authentication failed from 127.0.0.1"), std::string::npos) << log;
             EXPECT_NE(log.find("from other addresses"), std::string::npos) << log;
             EXPECT_GE(refused, 4u);
             EXPECT_LE(lines, 60u) << log;
             for (const auto& secret : {s.real.code, s.real.companion_token, s.real.phone_token, s.real.id}) {
                 EXPECT_EQ(log.find(secret), std::string::npos);
             }
         },
         true},
        // One forwarded address, as behind a proxy: its sessions' held
        // fetches would take every connection if they were never let go.
        {"HeldRequestsCannotTakeEveryConnection",
         "held requests of one address's sessions are few per session and give way when the relay is full",
         [](RelayConfig& c) {
             holding(c);
             c.max_connections = 36;
             c.max_connections_per_session = 10;
         },
         [](Scene& s) {
             std::vector<TestSession> sessions;
             for (int i = 0; i < 4; ++i) sessions.push_back(s.create_from("203.0.113.5"));
             // Each held fetch leaves the proxy's count once it is charged to its session.
             const auto proxy_connections = s.relay.server().open_connections("127.0.0.1");
             std::vector<std::unique_ptr<Client>> fetches;
             for (int i = 0; i < 96; ++i) {
                 fetches.push_back(s.hold_fetch(sessions[i % 4], i % 3, "203.0.113.5"));
                 ASSERT_TRUE(eventually([&] { return s.relay.server().open_connections("127.0.0.1") == proxy_connections; }))
                     << "fetch " << i;
             }
             const auto held = s.relay.server().held_phone_requests();
             EXPECT_LE(held, 4u * 10u);
             EXPECT_LE(s.relay.server().open_connections(), 36u);
             // The rest were answered early, as if their hold had ended: no message yet, and the connection closes.
             const auto answered = [&] {
                 std::size_t n = 0;
                 for (auto& f : fetches) n += f->answered();
                 return n;
             };
             ASSERT_TRUE(eventually([&] { return answered() == fetches.size() - held; })) << answered() << " " << held;
             for (auto& f : fetches) {
                 if (!f->answered()) continue;
                 const auto res = f->response();
                 EXPECT_EQ(res.status, 204);
                 EXPECT_FALSE(res.keep_alive);
             }
             // A new presenter gets connections for a session, a held poll and a tap.
             Client companion(s.relay);
             const auto made = companion.request(http::verb::post, "/api/relay/sessions", "{}",
                                                 {{"X-Forwarded-For", "192.0.2.44"}});
             ASSERT_EQ(made.status, 201) << made.body;
             TestSession fresh;
             fresh.id = made.json().at("sessionId");
             fresh.companion_token = made.json().at("companionToken");
             const std::string remote = made.json().at("remoteUrl");
             fresh.phone_token = remote.substr(remote.find('#') + 1);
             const auto poll = s.hold_poll(fresh);
             ASSERT_TRUE(eventually([&] { return s.relay.server().held_polls() == 1; }));
             const auto tap = s.hold(fresh.command_target() + "&wait=1", fresh.phone_token, "192.0.2.45", "POST")->response();
             EXPECT_EQ(tap.status, 202) << tap.body;
             EXPECT_EQ(poll->response().json().at("command"), "next");
         }},
        // A venue behind one address, no proxy: twenty rooms, each a computer
        // and two phones with requests held, while someone at the venue
        // opens idle connections.
        {"AVenueBehindOneAddressTapsWhileItsAddressFloods",
         "a venue's presenters behind one address all tap while that address floods the relay with idle connections",
         [](RelayConfig& c) {
             holding(c);
             c.trust_proxy = false;
             c.max_connections_per_address = 32;
             c.store.sessions_per_client_per_minute = 100;
         },
         [](Scene& s) {
             // The presenter's own connection: a held poll charges it to its session.
             s.client.send("GET " + s.real.poll_target() + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                           s.real.companion_token + "\r\n\r\n");
             ASSERT_TRUE(eventually([&] { return s.relay.server().held_polls() == 1; }));
             ASSERT_EQ(s.hold(s.real.command_target(), s.real.phone_token, {}, "POST")->response().status, 202);
             ASSERT_EQ(s.client.response().json().at("command"), "next");

             struct Room {
                 TestSession session;
                 std::unique_ptr<Client> computer;
                 std::vector<std::unique_ptr<Client>> phones;
             };
             std::vector<Room> rooms(20);
             for (auto& room : rooms) room.session = s.create_from(presenter);
             net::io_context io;
             auto idle = idle_sockets(io, s.relay.port(), 40);
             for (std::size_t r = 0; r < rooms.size(); ++r) {
                 rooms[r].computer = s.hold_poll(rooms[r].session);
                 ASSERT_TRUE(eventually([&] { return s.relay.server().held_polls() == r + 1; })) << "room " << r;
                 for (int p = 0; p < 2; ++p) rooms[r].phones.push_back(s.hold_fetch(rooms[r].session, p));
                 ASSERT_TRUE(eventually([&] { return s.relay.server().held_phone_requests() == 2 * (r + 1); }))
                     << "room " << r;
             }
             const auto more = idle_sockets(io, s.relay.port(), 40);
             // The oldest idle connections gave way; those let go close soon after.
             EXPECT_TRUE(eventually([&] { return s.relay.server().open_connections("127.0.0.1") <= 32; }));
             // Each phone taps on a new connection of its own; each computer takes its tap.
             int arrived = 0;
             for (auto& room : rooms) {
                 const auto tap = s.hold(room.session.command_target() + "&wait=1", room.session.phone_token, {}, "POST")->response();
                 EXPECT_EQ(tap.status, 202) << tap.body;
                 const auto polled = room.computer->response();
                 arrived += polled.status == 200 && polled.json().at("command") == "next";
             }
             EXPECT_EQ(arrived, 20);
             EXPECT_EQ(s.relay.server().held_phone_requests(), 40u);
         }},
    };
    return rows;
}

class Security : public ::testing::TestWithParam<Attack> {};

TEST_P(Security, IsHeldWhileARealSessionKeepsWorking) {
    const auto& row = GetParam();
    SCOPED_TRACE(row.name);
    auto config = proxied();
    row.configure(config);
    Scene scene(std::move(config));
    row.attack_and_check(scene);
    if (!row.reads_log) scene.real_session_works();
}

INSTANTIATE_TEST_SUITE_P(Attacks, Security, ::testing::ValuesIn(attacks()),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace relay::testing
