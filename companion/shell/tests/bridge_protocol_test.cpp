// The bridge's messages: parsing the script's messages and writing answers.
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace shell::bridge;

// Feeds JSON texts to parse_received() and compares the texts that the answer builders return.
// Parsing gives one of three messages, a Call, an EventsPull or a Malformed, together with an
// optional reply number. Ids, arguments and results travel as JSON text, so an id taken by id_of()
// fits straight into resolved() or rejected(). Bad input comes back as a Malformed value and not
// as an exception.
TEST(BridgeProtocol, ParsesCallsAndPulls) {
    auto call = parse_received(R"({"kind":"invoke","id":7,"command":"test_command","args":{"action":"next","x":[1]}})").message;
    ASSERT_TRUE(std::holds_alternative<Call>(call));
    EXPECT_EQ(std::get<Call>(call).id_json, "7");
    EXPECT_EQ(std::get<Call>(call).command, "test_command");
    EXPECT_EQ(std::get<Call>(call).args_json, R"({"action":"next","x":[1]})");
    EXPECT_EQ(id_of(call), "7");

    auto without_args = parse_received(R"({"kind":"invoke","id":"a","command":"start_session"})").message;
    ASSERT_TRUE(std::holds_alternative<Call>(without_args));
    EXPECT_EQ(std::get<Call>(without_args).args_json, "{}");
    // The quotes belong to the id: it is JSON text, so the string "a" and a bare number stay
    // distinct when the answer is written.
    EXPECT_EQ(id_of(without_args), R"("a")");

    // An id the page's bridge could not match is answered with null.
    auto odd_id = parse_received(R"({"kind":"invoke","id":{"x":1},"command":"a"})").message;
    ASSERT_TRUE(std::holds_alternative<Call>(odd_id));
    EXPECT_EQ(id_of(odd_id), "null");

    auto pull = parse_received(R"({"kind":"events"})").message;
    EXPECT_TRUE(std::holds_alternative<EventsPull>(pull));
    EXPECT_EQ(id_of(pull), "null");
}

// Bad input still yields the id where it is usable, so the failure can be matched to its call.
// Kinds are case-sensitive, and a call needs a string as its command. An id of 1.5 is dropped to
// null, while the integers are kept.
TEST(BridgeProtocol, AnythingElseIsMalformedKeepingAUsableId) {
    struct Case {
        const char* text;
        const char* id;
    };
    const Case cases[] = {
        {"", "null"},
        {"not json", "null"},
        {"[1,2]", "null"},
        {R"("invoke")", "null"},
        {R"({"id":3})", "3"},
        {R"({"kind":"invoke","id":4})", "4"},
        {R"({"kind":"invoke","id":5,"command":7})", "5"},
        {R"({"kind":"invoke","id":1.5,"command":7})", "null"},
        {R"({"kind":"Invoke","id":6,"command":"a"})", "6"},
        {R"({"kind":null,"id":8,"command":"a"})", "8"},
    };
    for (const auto& c : cases) {
        auto message = parse_received(c.text).message;
        ASSERT_TRUE(std::holds_alternative<Malformed>(message)) << c.text;
        EXPECT_EQ(id_of(message), c.id) << c.text;
    }
}

// The reply number is separate from the id: the first message has id 7 and reply 12, and a pull
// has a reply but no id.
TEST(BridgeProtocol, EveryMessageCarriesTheNumberItIsAnsweredWith) {
    auto call = parse_received(R"({"kind":"invoke","id":7,"command":"a","reply":12})");
    EXPECT_TRUE(std::holds_alternative<Call>(call.message));
    EXPECT_EQ(call.reply, 12U);
    // 2^53 is the largest number accepted; 2^53 + 1, refused below, is the first integer that a
    // JavaScript number cannot hold exactly.
    EXPECT_EQ(parse_received(R"({"kind":"events","reply":9007199254740992})").reply, 9007199254740992U);
    // A malformed message with a number is still answered (with a failure).
    auto malformed = parse_received(R"({"kind":"nope","id":3,"reply":4})");
    EXPECT_TRUE(std::holds_alternative<Malformed>(malformed.message));
    EXPECT_EQ(malformed.reply, 4U);

    // Without a usable number there is nothing to answer.
    for (const char* text : {R"({"kind":"events"})", R"({"kind":"events","reply":0})",
                             R"({"kind":"events","reply":-1})", R"({"kind":"events","reply":1.5})",
                             R"({"kind":"events","reply":"2"})", R"({"kind":"events","reply":9007199254740993})",
                             "[1]", "not json"}) {
        // The number is absent, not 0, so a caller has to test for it before answering.
        EXPECT_FALSE(parse_received(text).reply.has_value()) << text;
    }
}

TEST(BridgeProtocol, AnswersAreJsonTheScriptCanRead) {
    // Parsed before comparing, so neither key order nor spacing matters here; the plain string
    // comparisons below do fix both.
    auto ok = nlohmann::json::parse(resolved("7", R"({"code":"ABC234"})"));
    EXPECT_EQ(ok, nlohmann::json::parse(R"({"id":7,"ok":true,"value":{"code":"ABC234"}})"));
    EXPECT_EQ(resolved("1", "null"), R"({"id":1,"ok":true,"value":null})");

    // The byte \xff is never valid UTF-8, so it cannot go into JSON as it is. It has to turn into
    // U+FFFD while the rest of the text survives. The space after \xff also ends the escape, which
    // would otherwise take in the "b" of "byte".
    const std::string awkward = "quote \" backslash \\ line\nend \u2192 bad \xff byte";
    auto error = nlohmann::json::parse(rejected(R"("x")", awkward));
    EXPECT_EQ(error["id"], "x");
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["error"], "quote \" backslash \\ line\nend \u2192 bad \ufffd byte");

    EXPECT_EQ(event("relay-status", R"({"status":"connected","message":"Cloud remote is ready"})"),
              R"({"event":"relay-status","payload":{"status":"connected","message":"Cloud remote is ready"}})");
    // An empty batch is still a valid array, so the script can parse it like any other.
    EXPECT_EQ(event_batch({}), "[]");
    EXPECT_EQ(event_batch({event("a", "1"), event("b", "2")}), R"([{"event":"a","payload":1},{"event":"b","payload":2}])");
}

}  // namespace
