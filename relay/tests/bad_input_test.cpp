// Requests the relay must refuse, each with a clear non-2xx answer that gives
// nothing away, while other sessions keep working.
#include "test_relay.hpp"

#include <gtest/gtest.h>

#include <string>

namespace relay::testing {
namespace {

using nlohmann::json;

// Whose token a request carries. wrong belongs to nobody, while other_session is a genuine
// companion token presented for a session it was not made for.
enum class Token { none, companion, phone, wrong, other_session };

struct BadRequest {
    const char* name;
    http::verb method;
    std::string target;  // "{id}" stands for the session's id
    // nullopt sends no body at all, which differs from an empty JSON object.
    std::optional<std::string> body;
    Token token;
    int status;
};

// Replaces the first "{id}" only, and returns a target without one unchanged. The cases are
// written before any session exists, so the real id can only be put in when a request is sent.
std::string expand(std::string target, const TestSession& s) {
    if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, s.id);
    return target;
}

TEST(BadInput, EachRequestIsRefusedAndOtherSessionsKeepWorking) {
    // Each case is meant to fail for one reason. Commands with a bad body carry the phone's token,
    // so that a 401 cannot hide the expected 400, and commands with a bad token carry a valid
    // action. The code "ZZZZZ2" has the right length and uses only characters of the code
    // alphabet, so it is refused for matching no session and not for its form.
    const std::vector<BadRequest> cases{
        {"session body not JSON", http::verb::post, "/api/relay/sessions", "{", Token::none, 400},
        {"session body not an object", http::verb::post, "/api/relay/sessions", "[]", Token::none, 400},
        {"session created by GET", http::verb::get, "/api/relay/sessions", std::nullopt, Token::none, 405},
        {"poll without token", http::verb::get, "/api/relay/poll?session={id}", std::nullopt, Token::none, 401},
        {"poll with wrong token", http::verb::get, "/api/relay/poll?session={id}", std::nullopt, Token::wrong, 401},
        {"poll with the phone's token", http::verb::get, "/api/relay/poll?session={id}", std::nullopt, Token::phone, 401},
        {"poll with another session's token", http::verb::get, "/api/relay/poll?session={id}", std::nullopt, Token::other_session, 401},
        {"poll of unknown session", http::verb::get, "/api/relay/poll?session=AAAAAAAAAAAAAAAAAAAAAA", std::nullopt, Token::companion, 401},
        {"poll without session", http::verb::get, "/api/relay/poll", std::nullopt, Token::companion, 401},
        {"poll by POST", http::verb::post, "/api/relay/poll?session={id}", "{}", Token::companion, 405},
        {"command without token", http::verb::post, "/api/relay/command?session={id}", R"({"action":"next"})", Token::none, 401},
        {"command with the companion's token", http::verb::post, "/api/relay/command?session={id}", R"({"action":"next"})", Token::companion, 401},
        {"command with wrong token", http::verb::post, "/api/relay/command?session={id}", R"({"action":"next"})", Token::wrong, 401},
        {"command body not JSON", http::verb::post, "/api/relay/command?session={id}", R"({"action":)", Token::phone, 400},
        {"command without action", http::verb::post, "/api/relay/command?session={id}", R"({})", Token::phone, 400},
        {"command action not a string", http::verb::post, "/api/relay/command?session={id}", R"({"action":1})", Token::phone, 400},
        {"command unknown action", http::verb::post, "/api/relay/command?session={id}", R"({"action":"jump"})", Token::phone, 400},
        {"command action in capitals", http::verb::post, "/api/relay/command?session={id}", R"({"action":"NEXT"})", Token::phone, 400},
        {"status with the companion's token", http::verb::get, "/api/relay/status?session={id}", std::nullopt, Token::companion, 401},
        {"pair body not JSON", http::verb::post, "/api/relay/pair", "code=ABC", Token::none, 400},
        {"pair without code", http::verb::post, "/api/relay/pair", R"({"kode":"ABCDEF"})", Token::none, 400},
        {"pair with unknown code", http::verb::post, "/api/relay/pair", R"({"code":"ZZZZZ2"})", Token::none, 404},
        {"unknown API path", http::verb::get, "/api/relay/sessions/all", std::nullopt, Token::none, 404},
        {"unknown page", http::verb::get, "/admin", std::nullopt, Token::none, 404},
        {"remote page of a malformed id", http::verb::get, "/r/..%2F..%2Fetc", std::nullopt, Token::none, 404},
        {"asset path escaping its folder", http::verb::get, "/assets/../CMakeLists.txt", std::nullopt, Token::none, 404},
        {"page by POST", http::verb::post, "/", "{}", Token::none, 405},
    };

    TestRelay relay(test_config());
    Client setup(relay);
    const auto s = create_session(setup);
    // A second live session, needed for a token that is genuine but belongs elsewhere.
    const auto other = create_session(setup);
    // Set by the first 401 and compared with every later one, so a difference in wording between
    // two causes fails the test whichever case comes first.
    std::optional<std::string> unauthorised_body;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string token;
        switch (c.token) {
            case Token::none: break;
            case Token::companion: token = s.companion_token; break;
            case Token::phone: token = s.phone_token; break;
            // As long as a real token, so that only its content is wrong.
            case Token::wrong: token = std::string(s.companion_token.size(), 'x'); break;
            case Token::other_session: token = other.companion_token; break;
        }
        std::map<std::string, std::string> headers;
        // With Token::none the header is left out entirely, which tests a missing token and not an
        // empty one.
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        // A new client for each case, so that the state in which one refusal leaves its connection
        // cannot affect the next case.
        Client client(relay);
        const auto res = client.request(c.method, expand(c.target, s), c.body, headers);
        EXPECT_EQ(res.status, c.status);
        // Stops here if the body is not JSON, since the next line would throw on it. This holds
        // for unknown pages and assets too: their 404 is also expected to be a JSON object with an
        // error.
        ASSERT_NO_THROW(res.json());
        EXPECT_TRUE(res.json().contains("error"));
        if (res.status == 401) {
            // Unknown session, wrong token, missing token: all read alike.
            if (!unauthorised_body) unauthorised_body = res.body;
            EXPECT_EQ(res.body, *unauthorised_body);
        }
    }

    // Nothing above disturbed the session.
    Client phone(relay);
    // No case above uses "end". Had one of the refused "next" commands been queued after all, it
    // would be first in line and the poll below would return it instead.
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"end"})", s.phone_token).status, 202);
    EXPECT_EQ(setup.get(s.poll_target(), s.companion_token).json().at("command"), "end");
}

// A request written out byte for byte and sent through raw, so that its framing can be broken or
// its announced length can disagree with what follows.
struct Oversized {
    const char* name;
    std::string request;
    int status;
};

// After such a request the relay cannot tell where the next one would begin on the same
// connection, so an error status alone is not enough: the connection has to end as well.
TEST(BadInput, OversizedOrMalformedRequestsAreAnsweredAndTheConnectionClosed) {
    const std::string big_body(2048, ' ');
    // The first body has a correct Content-Length, so only its size can be the reason for refusal.
    // The second announces 1000000 bytes and sends none: the 413 must be given on the header
    // alone, as waiting for the body would never end. The two cases of 16 * 1024 letters put the
    // excess once in a header field and once in the request line, and both expect 431.
    const std::vector<Oversized> cases{
        {"body over the limit",
         "POST /api/relay/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big_body.size()) +
             "\r\n\r\n" + big_body,
         413},
        {"announced body over the limit", "POST /api/relay/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
         413},
        {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
         431},
        {"request line over the limit", "GET /" + std::string(16 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
    };
    TestRelay relay(test_config());
    Client setup(relay);
    const auto s = create_session(setup);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(relay);
        const auto res = client.raw(c.request);
        EXPECT_EQ(res.status, c.status);
        // Checks what the answer announces; the next line checks that the server really closes the
        // connection.
        EXPECT_FALSE(res.keep_alive);
        EXPECT_TRUE(client.closed_by_server());
    }
    // The setup client connected before the bad requests and is still served after them.
    EXPECT_EQ(setup.get(s.poll_target(), s.companion_token).status, 200);
}

TEST(Limits, FullQueueRefusesFurtherTaps) {
    TestRelay relay(test_config());
    Client client(relay);
    const auto s = create_session(client);
    // Uses the default queue length, so the test relies on test_config leaving that limit as it
    // is. Nothing polls during the loop, so each accepted tap stays in the queue.
    for (std::size_t i = 0; i < StoreLimits{}.queue_length; ++i) {
        ASSERT_EQ(client.post(s.command_target(), R"({"action":"next"})", s.phone_token).status, 202);
    }
    const auto full = client.post(s.command_target(), R"({"action":"previous"})", s.phone_token);
    // One tap more than the queue holds. It is refused and not stored, and no older tap is pushed
    // out for it, as the next poll still returns a "next".
    EXPECT_EQ(full.status, 429);
    // Taking one makes room for one.
    EXPECT_EQ(client.get(s.poll_target(), s.companion_token).json().at("command"), "next");
    EXPECT_EQ(client.post(s.command_target(), R"({"action":"previous"})", s.phone_token).status, 202);
}

TEST(Limits, PairingGuessesAreLimitedPerClientAddress) {
    auto config = test_config();
    // Makes the relay take the client's address from X-Forwarded-For, which lets one test
    // connection stand for several clients.
    config.trust_proxy = true;
    TestRelay relay(config);
    Client client(relay);
    const auto s = create_session(client);
    const auto pair = [&](const std::string& code, const std::string& address) {
        return client.request(http::verb::post, "/api/relay/pair", json{{"code", code}}.dump(),
                              {{"X-Forwarded-For", "198.51.100.7, " + address}});
    };

    // Typed the way people type it: lower case, with blanks.
    std::string typed;
    // Puts a blank after each character, so a code "AB2CDE" is sent as "a b 2 c d e ", with one
    // more blank in front added by the call below.
    for (char c : s.code) typed += {static_cast<char>(std::tolower(static_cast<unsigned char>(c))), ' '};
    const auto ok = pair(" " + typed, "203.0.113.1");
    ASSERT_EQ(ok.status, 200);
    const std::string paired_url = ok.json().at("remoteUrl");
    // Only the page part is compared with the session's own address. The token in the paired
    // address is tested by use instead, on the status request that follows.
    EXPECT_EQ(page_of(paired_url), page_of(s.remote_url));
    EXPECT_EQ(client.get(s.status_target(), token_of(paired_url)).status, 200);

    for (std::uint32_t i = 0; i < StoreLimits{}.pair_failures_per_client_per_minute; ++i) {
        // The remainder keeps each guess at six characters, "WRONG0" to "WRONG9", so it has a
        // code's length. The letter O is not in the code alphabet, so no guess can hit a real code
        // by chance.
        ASSERT_EQ(pair("WRONG" + std::to_string(i % 10), "203.0.113.9").status, 404);
    }
    const auto limited = pair("WRONG9", "203.0.113.9");
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.header("retry-after").empty());
    // Once limited, even the right code is refused from that address...
    EXPECT_EQ(pair(s.code, "203.0.113.9").status, 429);
    // ...while another address still pairs.
    EXPECT_EQ(pair(s.code, "203.0.113.1").status, 200);
}

TEST(Limits, ForwardedAddressIsIgnoredUnlessTheProxyIsTrusted) {
    TestRelay relay(test_config());
    Client client(relay);
    // Every request claims a different address. If the relay believed the header, each address
    // would have its own allowance and the 429 below would never come; instead all the failures
    // count against the one real connection.
    for (std::uint32_t i = 0; i < StoreLimits{}.pair_failures_per_client_per_minute; ++i) {
        const auto res = client.request(http::verb::post, "/api/relay/pair", R"({"code":"WRONG2"})",
                                        {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}});
        ASSERT_EQ(res.status, 404);
    }
    // An address not used before in this test, and still refused, because the allowance used up is
    // that of the connection's own address.
    EXPECT_EQ(client.request(http::verb::post, "/api/relay/pair", R"({"code":"WRONG2"})",
                             {{"X-Forwarded-For", "203.0.113.200"}})
                  .status,
              429);
}

TEST(Limits, SessionCreationIsLimitedPerClientAndAFullRelayRefusesTheHeaviestClient) {
    auto config = test_config();
    // With three creations per client and four places in all, the first client meets its own limit
    // while one place is still free.
    config.store.sessions_per_client_per_minute = 3;
    config.store.max_sessions = 4;
    config.trust_proxy = true;
    TestRelay relay(config);
    Client client(relay);
    const auto create = [&](const std::string& address) {
        return client.request(http::verb::post, "/api/relay/sessions", "{}", {{"X-Forwarded-For", address}}).status;
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create("203.0.113.1"), 201);
    // The store holds three of its four sessions here, so this 429 can only come from the client's
    // limit and not from a full store.
    EXPECT_EQ(create("203.0.113.1"), 429);
    EXPECT_EQ(create("203.0.113.2"), 201);
    // Full: the client holding the most sessions gives its oldest to a newcomer...
    EXPECT_EQ(create("203.0.113.3"), 201);
    // ...but not to a client that would then hold as many as it.
    EXPECT_EQ(create("203.0.113.2"), 503);
    const auto log = relay.log();
    EXPECT_NE(log.find("ended to make room"), std::string::npos) << log;
    EXPECT_NE(log.find("maximum of 4 sessions"), std::string::npos) << log;
}

TEST(Limits, ConnectionsOverTheCapAreClosed) {
    auto config = test_config();
    config.max_connections = 2;
    TestRelay relay(config, false);
    Client first(relay);
    Client second(relay);
    // Both are served, so the relay has counted them.
    ASSERT_EQ(first.get("/").status, 200);
    ASSERT_EQ(second.get("/").status, 200);
    Client third(relay);
    // The third client sends nothing: the relay has to close the connection because of the count
    // alone, without waiting for a request.
    EXPECT_TRUE(third.closed_by_server());
    // Turning away the third client must not cost an earlier one its connection.
    EXPECT_EQ(first.get("/").status, 200);
}

// Sends a session's tokens, id and code through creation, command, poll and pairing, then searches
// the log for each of them. The statuses are not checked, as only what was written to the log
// matters here.
TEST(Log, NamesSessionsButNeverTheirSecrets) {
    TestRelay relay(test_config());
    Client client(relay);
    const auto s = create_session(client);
    client.post(s.command_target(), R"({"action":"next"})", s.phone_token);
    client.get(s.poll_target(), s.companion_token);
    client.post("/api/relay/pair", json{{"code", s.code}}.dump());
    const auto log = relay.log();
    // The log may show the first eight characters of an id, enough to tell sessions apart. The
    // complete id is among the strings that must not appear below.
    EXPECT_NE(log.find("session " + s.id.substr(0, 8) + " created"), std::string::npos) << log;
    for (const auto& secret : {s.companion_token, s.phone_token, s.code, s.id}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace relay::testing
