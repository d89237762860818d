// The relay's pure parts: secrets, rate limits, the session store, the
// command line, the request helpers and the phone pages' table.
#include "logic/assets.hpp"
#include "logic/audit.hpp"
#include "logic/handler.hpp"
#include "logic/options.hpp"
#include "logic/rate_limit.hpp"
#include "logic/secrets.hpp"
#include "logic/store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace relay {
namespace {

TEST(Secrets, TokensAreUrlSafeFullLengthAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto token = random_token(16);
        EXPECT_EQ(token.size(), 22u);  // 128 bits, unpadded base64url
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_TRUE(seen.insert(token).second);
    }
}

TEST(Secrets, Base64UrlMatchesKnownValues) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64url(reinterpret_cast<const unsigned char*>(in.data()), in.size()), out) << in;
    }
}

TEST(Secrets, CodesUseOnlyUnambiguousCharacters) {
    EXPECT_EQ(std::string(code_alphabet).find_first_of("0O1IL"), std::string::npos);
    std::set<char> used;
    for (int i = 0; i < 500; ++i) {
        const auto code = random_code();
        ASSERT_EQ(code.size(), code_length);
        for (char c : code) {
            ASSERT_NE(code_alphabet.find(c), std::string_view::npos) << code;
            used.insert(c);
        }
    }
    // 4000 draws leave no character of 31 unused unless the draw is skewed.
    EXPECT_EQ(used.size(), code_alphabet.size());
}

TEST(Secrets, TypedCodesAreNormalised) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"abc234", "ABC234"}, {" ab c2 34 ", "ABC234"}, {"ABC-234", "ABC234"}, {"a\tb\nc", "ABC"}, {"", ""}};
    for (const auto& [typed, code] : cases) EXPECT_EQ(normalise_code(typed), code) << typed;
}

TEST(Secrets, DigestsCompareByValue) {
    EXPECT_TRUE(same_digest(digest("token"), digest("token")));
    EXPECT_FALSE(same_digest(digest("token"), digest("token ")));
    EXPECT_FALSE(same_digest(digest(""), digest("x")));
}

TEST(RateLimiter, CountsPerClientWithinTheWindow) {
    RateLimiter limiter(3, 1000, 100);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.record("a", 10));
    EXPECT_TRUE(limiter.exhausted("a", 500));
    EXPECT_FALSE(limiter.record("a", 500));
    EXPECT_FALSE(limiter.exhausted("b", 500));
    // A new window starts once the old one is over, and after the clock is set back.
    EXPECT_FALSE(limiter.exhausted("a", 1010));
    EXPECT_TRUE(limiter.record("a", 1010));
    EXPECT_FALSE(limiter.exhausted("a", 5));
}

TEST(RateLimiter, TracksBoundedClientsAndForgetsOldOnes) {
    RateLimiter limiter(1, 1000, 2);
    EXPECT_TRUE(limiter.record("a", 0));
    EXPECT_TRUE(limiter.record("b", 0));
    // Full: further clients share one overflow window rather than go uncounted.
    EXPECT_TRUE(limiter.overflowing("c"));
    EXPECT_TRUE(limiter.record("c", 10));
    EXPECT_FALSE(limiter.record("d", 20));
    EXPECT_TRUE(limiter.exhausted("e", 30));
    EXPECT_EQ(limiter.clients(), 2u);
    EXPECT_TRUE(limiter.record("c", 1000));  // the old windows are forgotten to make room
    EXPECT_FALSE(limiter.overflowing("c"));
    limiter.sweep(5000);
    EXPECT_EQ(limiter.clients(), 0u);
}

TEST(RateLimiter, ForgetsEndedWindowsAsItGoesWithoutASweep) {
    RateLimiter limiter(1, 1000, 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.record("old" + std::to_string(i), 0));
    // A window over: each later call forgets a few, so a steady stream of new
    // clients finds room and the table shrinks without a full walk.
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(limiter.record("new" + std::to_string(i), 2000 + i));
    EXPECT_LE(limiter.clients(), 1000u);
    EXPECT_FALSE(limiter.overflowing("another"));
    EXPECT_TRUE(limiter.exhausted("new1", 2500));
}

TEST(ClientKey, GroupsIpv6ByItsSlash48) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"203.0.113.5", "203.0.113.5"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"},
        {"2001:db8:1:2::9", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::9", "2001:db8:1::/48"},  // another /64 of the same /48
        {"2001:DB8:1:2:ffff::1", "2001:db8:1::/48"},
        {"2001:db8:2:2::9", "2001:db8:2::/48"},
        {"2001:db8::1", "2001:db8:0::/48"},
        {"::1", "0:0:0::/48"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"64:ff9b::192.0.2.7", "64:ff9b:0::/48"},
        {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},  // not an address: kept as it is
        {"1::2::3", "1::2::3"},
        {"12345::1", "12345::1"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_key(address), key) << address;
}

TEST(PairFailureBudget, KeepsTheExpectedGuessedCodesPerLifetimeBelowAHundredth) {
    EXPECT_EQ(code_space(), 852'891'037'441u);  // 31^8
    struct Case {
        std::size_t sessions;
        std::uint64_t ttl_ms;
        std::uint32_t per_hour;
    };
    for (const auto& c : std::vector<Case>{{10'000, 4 * hour_ms, 153'520}, {100'000, 4 * hour_ms, 15'352},
                                          {1'000, hour_ms / 2, 3'838'009}, {100'000'000, 4 * hour_ms, 15},
                                          {10'000'000'000, 4 * hour_ms, 1}}) {
        const auto budget = pair_failure_budget(c.sessions, c.ttl_ms);
        EXPECT_EQ(budget, c.per_hour) << c.sessions;
        const double windows = static_cast<double>((c.ttl_ms + hour_ms - 1) / hour_ms + 1);
        // Only a relay so large that not one guess an hour would keep the bound goes past it.
        if (c.per_hour > 1) {
            EXPECT_LT(budget * windows * static_cast<double>(c.sessions) / static_cast<double>(code_space()), 0.01);
        }
    }
}

TEST(AuditLog, WritesTheFirstOfAKindPerClientAndIntervalThenCounts) {
    AuditLog audit(1000, 3);
    EXPECT_EQ(audit.note("refused: wrong pairing code", "a", 0), "refused: wrong pairing code from a");
    for (int i = 1; i < 100; ++i) EXPECT_EQ(audit.note("refused: wrong pairing code", "a", i), std::nullopt);
    EXPECT_TRUE(audit.note("refused: authentication failed", "a", 100).has_value());
    EXPECT_TRUE(audit.note("refused: wrong pairing code", "b", 100).has_value());
    // Beyond its table, clients share one line per kind and interval.
    EXPECT_EQ(audit.note("refused: wrong pairing code", "c", 100), "refused: wrong pairing code from other addresses");
    EXPECT_EQ(audit.note("refused: wrong pairing code", "d", 100), std::nullopt);
    // The next interval's first line carries the count of those not written.
    const auto next = audit.note("refused: wrong pairing code", "a", 1100);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->find("; 100 more such events"), std::string::npos) << *next;
    EXPECT_EQ(audit.note("refused: wrong pairing code", "a", 1200), std::nullopt);
}

StoreLimits small_limits() {
    StoreLimits l;
    l.session_ttl_ms = 1000;
    l.max_sessions = 3;
    l.queue_length = 2;
    l.sessions_per_client_per_minute = 100;
    l.pair_failures_per_client_per_minute = 2;
    return l;
}

TEST(Store, SessionsAnswerOnlyTheirOwnTokens) {
    Store store(small_limits());
    const auto a = store.create("c", 0).value();
    const auto b = store.create("c", 0).value();
    EXPECT_EQ(a.expires_at, 1000u);
    EXPECT_NE(a.code, b.code);
    EXPECT_NE(a.companion_token, a.phone_token);

    EXPECT_NE(store.for_companion(a.id, a.companion_token, 10), nullptr);
    EXPECT_NE(store.for_phone(a.id, a.phone_token, 10), nullptr);
    EXPECT_EQ(store.for_companion(a.id, a.phone_token, 10), nullptr);
    EXPECT_EQ(store.for_phone(a.id, a.companion_token, 10), nullptr);
    EXPECT_EQ(store.for_companion(a.id, b.companion_token, 10), nullptr);
    EXPECT_EQ(store.for_companion("nope", a.companion_token, 10), nullptr);
    EXPECT_EQ(store.for_companion(a.id, "", 10), nullptr);
    // Expired at expiresAt exactly.
    EXPECT_EQ(store.for_companion(a.id, a.companion_token, 1000), nullptr);
}

TEST(Store, QueueIsBoundedAndHandsOutInOrderOnce) {
    Store store(small_limits());
    const auto fresh = store.create("c", 0).value();
    Session& s = *store.live(fresh.id, 0);
    EXPECT_EQ(store.enqueue(s, "next", 0).value(), 1u);
    EXPECT_EQ(store.enqueue(s, "previous", 0).value(), 2u);
    EXPECT_EQ(store.enqueue(s, "end", 0).error(), EnqueueError::queue_full);
    EXPECT_EQ(store.take(s, 0), "next");
    EXPECT_EQ(store.enqueue(s, "end", 0).value(), 3u);
    EXPECT_EQ(store.take(s, 0), "previous");
    EXPECT_EQ(store.take(s, 0), "end");
    EXPECT_EQ(store.take(s, 0), std::nullopt);
    EXPECT_EQ(s.delivered, 3u);
}

TEST(Store, CreationIsCappedAndExpiredSessionsAreSwept) {
    Store store(small_limits());
    std::vector<NewSession> made;
    for (int i = 0; i < 3; ++i) made.push_back(store.create("c", 0).value());
    EXPECT_EQ(store.create("c", 10).error(), CreateError::store_full);
    // Creation sweeps on its own once the old ones have expired.
    EXPECT_TRUE(store.create("c", 1000).has_value());
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(store.pair(made[0].code, "d", 1000).has_value());

    const auto ended = store.sweep(2000);
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_EQ(store.size(), 0u);
}

TEST(Store, AFullStoreGivesANewcomerTheOldestSessionLeftUnpolledPastItsGrace) {
    // Many clients with one session each: none holds more than a newcomer
    // would, so only sessions that nobody polls can make room.
    auto limits = small_limits();
    limits.session_ttl_ms = 4 * hour_ms;
    limits.unpolled_grace_ms = 10'000;
    Store store(limits);
    const auto a = store.create("a", 0).value();
    const auto b = store.create("b", 1).value();
    const auto c = store.create("c", 2).value();
    store.live(b.id, 3)->companion_seen_at = 3;

    EXPECT_EQ(store.create("d", 9'999).error(), CreateError::store_full);
    std::string evicted;
    ASSERT_TRUE(store.create("d", 10'000, &evicted).has_value());
    EXPECT_EQ(evicted, a.id);
    ASSERT_TRUE(store.create("e", 10'002, &evicted).has_value());
    EXPECT_EQ(evicted, c.id);  // b's computer polls it: it stays
    EXPECT_EQ(store.create("f", 10'003).error(), CreateError::store_full);
    EXPECT_NE(store.live(b.id, 10'003), nullptr);
    EXPECT_EQ(store.live(a.id, 10'003), nullptr);
}

TEST(Store, SessionsPerClientAreLimited) {
    auto limits = small_limits();
    limits.sessions_per_client_per_minute = 2;
    limits.max_sessions = 10;
    Store store(limits);
    EXPECT_TRUE(store.create("a", 0));
    EXPECT_TRUE(store.create("a", 0));
    EXPECT_EQ(store.create("a", 0).error(), CreateError::client_limit);
    EXPECT_TRUE(store.create("b", 0));
    EXPECT_TRUE(store.create("a", 60'000));
}

TEST(Store, PairingFindsLiveCodesAndLimitsFailures) {
    auto limits = small_limits();
    limits.session_ttl_ms = 10 * 60'000;
    limits.phones_per_code = 10;  // how many phones one code pairs is tested on its own
    Store store(limits);
    const auto s = store.create("c", 0).value();
    store.live(s.id, 0)->companion_seen_at = 0;  // its computer is there
    std::string lower;
    for (char c : s.code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(store.pair(lower, "a", 1).has_value());
    EXPECT_EQ(store.pair(lower, "a", 1).value()->pairings, 2u);
    EXPECT_EQ(store.pair("", "x", 1).error(), PairError::not_found);
    EXPECT_EQ(store.pair(s.code + "2", "x", 1).error(), PairError::not_found);
    EXPECT_EQ(store.pair(s.code, "x", 1).error(), PairError::limited);
    EXPECT_TRUE(store.pair(s.code, "y", 1).has_value());
    EXPECT_TRUE(store.pair(s.code, "x", 60'001).has_value());
}

struct OptionCase {
    std::vector<std::string_view> args;
    bool ok;
    std::string_view error_contains = {};
};

TEST(Options, AcceptsTheDocumentedFlagsAndRefusesTheRest) {
    const std::vector<OptionCase> cases{
        {{}, true},
        {{"--listen", "127.0.0.1:0"}, true},
        {{"--listen", "[::1]:8080"}, true},
        {{"--listen", "localhost:8080", "--public-origin", "https://relay.example.org"}, true},
        {{"--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, true},
        {{"--listen", "0.0.0.0:8080"}, false, "loopback"},
        {{"--listen", "127.0.0.1"}, false, "HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, false, "HOST:PORT"},
        {{"--tls-cert", "c.pem"}, false, "go together"},
        {{"--public-origin", "https://relay.example.org/path"}, false, "no path"},
        {{"--public-origin", "ftp://relay.example.org"}, false, "no path"},
        {{"--hold", "0"}, true},
        {{"--hold", "40"}, true},
        {{"--hold", "45"}, false, "--hold"},
        {{"--hold", "-1"}, false, "--hold"},
        {{"--session-ttl", "0"}, false, "--session-ttl"},
        {{"--session-ttl", "3600", "--trust-proxy", "--max-sessions", "5", "--max-connections", "9",
          "--sessions-per-minute", "2", "--pair-failures-per-minute", "3"},
         true},
        {{"--open-sessions-per-address", "5", "--first-poll", "30", "--pair-failures-per-hour", "20",
          "--phones-per-code", "1", "--command-max-age", "3"},
         true},
        {{"--open-sessions-per-address", "0"}, false, "--open-sessions-per-address"},
        {{"--first-poll", "0"}, false, "--first-poll"},
        {{"--pair-failures-per-hour", "0"}, false, "--pair-failures-per-hour"},
        {{"--phones-per-code", "0"}, false, "--phones-per-code"},
        {{"--command-max-age", "0"}, false, "--command-max-age"},
        {{"--redis", "redis://relay@127.0.0.1:6379/0", "--redis-password-file", "/run/pw"}, true},
        {{"--redis-password-file", "/run/pw"}, false, "goes with --redis"},
        {{"--redis", "redis://relay@vavezev/0", "--redis-sentinel", "10.0.0.1", "--redis-sentinel", "10.0.0.2:26380",
          "--redis-replicas", "1", "--redis-replica-wait", "50"},
         true},
        {{"--redis-sentinel", "10.0.0.1"}, false, "go with --redis"},
        {{"--redis", "redis://h", "--redis-replicas", "101"}, false, "--redis-replicas"},
        {{"--redis", "redis://h", "--redis-replica-wait", "0"}, false, "--redis-replica-wait"},
        {{"--session-ttl"}, false, "needs a value"},
        {{"--verbose"}, false, "unknown option"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.args) joined += std::string(a) + " ";
        const auto parsed = parse_options(c.args);
        EXPECT_EQ(parsed.has_value(), c.ok) << joined << (parsed ? "" : parsed.error());
        if (!parsed && !c.error_contains.empty()) {
            EXPECT_NE(parsed.error().find(c.error_contains), std::string::npos) << joined << parsed.error();
        }
    }
}

TEST(Options, ValuesReachTheOptionsAndTheDefaultOrigin) {
    const std::vector<std::string_view> args{"--listen", "[::1]:0", "--hold", "5", "--session-ttl", "60"};
    const auto o = parse_options(args).value();
    EXPECT_EQ(o.listen_host, "::1");
    EXPECT_EQ(o.hold_s, 5u);
    EXPECT_EQ(o.session_ttl_s, 60u);
    EXPECT_EQ(default_origin(o, 4321), "http://[::1]:4321");
    EXPECT_EQ(Options{}.hold_s, 20u);
    EXPECT_LT(Options{}.hold_s, 45u);
    EXPECT_NE(usage().find("--public-origin"), std::string::npos);
    const std::vector<std::string_view> limits{"--phones-per-code", "2", "--command-max-age", "7", "--first-poll", "90"};
    const auto l = parse_options(limits).value();
    EXPECT_EQ(l.phones_per_code, 2u);
    EXPECT_EQ(l.command_max_age_s, 7u);
    EXPECT_EQ(l.first_poll_s, 90u);
    EXPECT_EQ(Options{}.pair_failures_per_hour, 0u) << "derived from --max-sessions unless given";
    for (auto flag : {"--open-sessions-per-address", "--first-poll", "--pair-failures-per-hour", "--phones-per-code",
                      "--command-max-age"}) {
        EXPECT_NE(usage().find(flag), std::string::npos) << flag;
    }
}

TEST(RequestHelpers, QueryParametersAreFoundAndDecoded) {
    const std::vector<std::tuple<std::string, std::optional<std::string>>> cases{
        {"/p?session=abc", "abc"},
        {"/p?x=1&session=a%2Db&y=2", "a-b"},
        {"/p?sessionx=1", std::nullopt},
        {"/p", std::nullopt},
        {"/p?session=", ""},
        {"/p?session=%zz", std::nullopt},
        {"/p?session=%4", std::nullopt},
    };
    for (const auto& [target, value] : cases) EXPECT_EQ(query_parameter(target, "session"), value) << target;
}

TEST(RequestHelpers, BearerTokensAndForwardedAddresses) {
    const std::vector<std::tuple<std::string, std::optional<std::string>>> auth{
        {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Bearer  abc ", "abc"},
        {"Basic abc", std::nullopt}, {"Bearer ", std::nullopt}, {"Bearer", std::nullopt},
    };
    for (const auto& [header, token] : auth) {
        Request req;
        req.set(http::field::authorization, header);
        const auto got = bearer_token(req);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, token) << header;
    }
    EXPECT_EQ(bearer_token(Request{}), std::nullopt);

    Request forwarded;
    forwarded.insert("X-Forwarded-For", "10.0.0.1, 192.0.2.5");
    forwarded.insert("X-Forwarded-For", "198.51.100.1, 203.0.113.9 ");
    EXPECT_EQ(client_address(forwarded, "127.0.0.1", true), "203.0.113.9");
    EXPECT_EQ(client_address(forwarded, "127.0.0.1", false), "127.0.0.1");
    EXPECT_EQ(client_address(Request{}, "127.0.0.1", true), "127.0.0.1");
    for (const auto* value : {"", "not an address", "1.2.3.4\x1b[2J", "unknown"}) {
        Request odd;
        odd.insert("X-Forwarded-For", value);
        EXPECT_EQ(client_address(odd, "127.0.0.1", true), "127.0.0.1") << value;
    }
    Request v6;
    v6.insert("X-Forwarded-For", "2001:db8::7");
    EXPECT_EQ(client_address(v6, "127.0.0.1", true), "2001:db8::7");
}

// Every file of relay/web/, whole, with the ETag that browsers already hold
// for it: the first 80 bits of its SHA-256 in hex, quoted.
TEST(Assets, AreTheFilesOfTheWebFolderTaggedByTheirContents) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(RELAY_WEB_DIR)) {
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    std::set<std::string> listed;
    for (const auto& a : assets()) {
        SCOPED_TRACE(std::string(a.name));
        listed.insert(std::string(a.name));
        std::ifstream in(std::filesystem::path(RELAY_WEB_DIR) / a.name, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(a.body == text);
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(text.data(), text.size(), d, &length, EVP_sha256(), nullptr), 1);
        std::string etag = "\"";
        for (unsigned int i = 0; i < 10; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", d[i]);
            etag += two;
        }
        EXPECT_EQ(a.etag, etag + "\"");
        EXPECT_EQ(find_asset(a.name), &a);
    }
    EXPECT_EQ(listed, names);
    EXPECT_EQ(find_asset("missing.js"), nullptr);
}

}  // namespace
}  // namespace relay
