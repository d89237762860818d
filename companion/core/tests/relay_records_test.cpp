// Reply decoding, status texts, poll URLs and the JSON handed to the page.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/poll_loop.hpp"
#include "core/relay_client.hpp"
#include "core/relay_records.hpp"
#include "core/session.hpp"
#include "core/status_text.hpp"

namespace companion {
namespace {

// Checks the functions that turn relay replies into records, and those that build texts, URLs and
// JSON, with tables of input and expected result. The decoding tests send each row through one
// decoder and expect either the exact record or a failure; for sessions, polls and shares the
// error text is fixed too. The remaining tests cover status texts, the success range, escaping in
// URLs, the JSON for the page and the action labels. The tests share nothing but the constants
// sample and sample_body, so a new case is one more row.
struct SessionCase {
    std::string name;
    std::string body;
    std::optional<CloudSession> expected;  // none: decoding fails
};

const CloudSession sample{"s-1", "ABC123", "tok", 1700000000000, "https://r.example/p/ABC123"};
// The JSON form of sample, with the same five values. Rows build their bodies by cutting and
// extending this text, so it must start with the brace and sessionId, and change together with
// sample.
const std::string sample_body =
    R"({"sessionId":"s-1","code":"ABC123","companionToken":"tok","expiresAt":1700000000000,)"
    R"("remoteUrl":"https://r.example/p/ABC123"})";

TEST(CloudSessionDecoding, FollowsTheReadingRules) {
    const std::string members_but_expiry =
        R"("sessionId":"s-1","code":"ABC123","companionToken":"tok","remoteUrl":"https://r.example/p/ABC123")";
    // Adds expiresAt as raw text, exactly as written, which lets rows try forms such as 01, +1 or
    // 17e11 that a JSON writer would not produce.
    const auto with_expiry = [&](const std::string& number) {
        return "{" + members_but_expiry + R"(,"expiresAt":)" + number + "}";
    };
    CloudSession max_expiry = sample;
    // The largest value of 64 unsigned bits, 2^64 - 1. The row with one more,
    // 18446744073709551616, must fail rather than wrap to 0.
    max_expiry.expiresAt = 18446744073709551615ULL;
    CloudSession zero_expiry = sample;
    zero_expiry.expiresAt = 0;
    const CloudSession empty_strings{"", "", "", 5, ""};

    // sample_body.substr(1) drops the opening brace, so a row can put members in front, as with
    // the unknown key x. The row with sessionid starts its copy at "code", which leaves the real
    // sessionId out, so the record lacks it. In the UTF-8 row, C3 opens a two-byte character and
    // 28 cannot be its second byte. A repeated key is refused only when the record knows it; an
    // unknown key may come twice.
    const std::vector<SessionCase> cases = {
        {"all five keys", sample_body, sample},
        {"keys in another order",
         R"({"remoteUrl":"https://r.example/p/ABC123","expiresAt":1700000000000,"companionToken":"tok",)"
         R"("code":"ABC123","sessionId":"s-1"})",
         sample},
        {"blanks and line breaks around", " \n\t\r" + sample_body + "\r\n \t", sample},
        {"unknown keys of every type",
         R"({"x":{"sessionId":1,"y":[1,{"z":null}]},"a":[1,2,[3]],"n":null,"b":true,"f":1.5e3,"neg":-1,"s":"t",)" +
             sample_body.substr(1),
         sample},
        {"unknown key twice", R"({"x":1,"x":2,)" + sample_body.substr(1), sample},
        {"empty strings accepted", R"({"sessionId":"","code":"","companionToken":"","expiresAt":5,"remoteUrl":""})",
         empty_strings},
        {"largest expiry", with_expiry("18446744073709551615"), max_expiry},
        {"zero expiry", with_expiry("0"), zero_expiry},
        {"escaped strings", R"({"sessionId":"s-\u0031","code":"ABC123","companionToken":"tok",)"
                            R"("expiresAt":1700000000000,"remoteUrl":"https:\/\/r.example\/p\/ABC123"})",
         sample},
        {"expiry beyond 64 bits", with_expiry("18446744073709551616"), std::nullopt},
        {"expiry with a fraction", with_expiry("1700000000000.0"), std::nullopt},
        {"expiry with an exponent", with_expiry("17e11"), std::nullopt},
        {"expiry with a capital exponent", with_expiry("1E3"), std::nullopt},
        {"negative expiry", with_expiry("-1"), std::nullopt},
        {"negative zero expiry", with_expiry("-0"), std::nullopt},
        {"expiry with a plus sign", with_expiry("+1"), std::nullopt},
        {"expiry with a leading zero", with_expiry("01"), std::nullopt},
        {"expiry as a string", with_expiry(R"("1700000000000")"), std::nullopt},
        {"expiry null", with_expiry("null"), std::nullopt},
        {"expiry true", with_expiry("true"), std::nullopt},
        {"expiry an object", with_expiry("{}"), std::nullopt},
        {"expiry an array", with_expiry("[1]"), std::nullopt},
        {"remoteUrl missing",
         R"({"sessionId":"s-1","code":"ABC123","companionToken":"tok","expiresAt":1700000000000})", std::nullopt},
        {"code null",
         R"({"sessionId":"s-1","code":null,"companionToken":"tok","expiresAt":1,"remoteUrl":"u"})", std::nullopt},
        {"sessionId a number",
         R"({"sessionId":7,"code":"c","companionToken":"tok","expiresAt":1,"remoteUrl":"u"})", std::nullopt},
        {"token an object",
         R"({"sessionId":"s","code":"c","companionToken":{},"expiresAt":1,"remoteUrl":"u"})", std::nullopt},
        {"remoteUrl an array",
         R"({"sessionId":"s","code":"c","companionToken":"t","expiresAt":1,"remoteUrl":["u"]})", std::nullopt},
        {"key differing in case", R"({"sessionid":"s-1",)" + sample_body.substr(sample_body.find("\"code\"")),
         std::nullopt},
        {"record key twice", R"({"code":"X",)" + sample_body.substr(1), std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"empty body", "", std::nullopt},
        {"only blanks", " \r\n", std::nullopt},
        {"an array", "[" + sample_body + "]", std::nullopt},
        {"a string", R"("x")", std::nullopt},
        {"null", "null", std::nullopt},
        {"a second object after it", sample_body + "{}", std::nullopt},
        {"a stray letter after it", sample_body + " x", std::nullopt},
        {"unclosed object", sample_body.substr(0, sample_body.size() - 1), std::nullopt},
        {"byte order mark before it", "\xEF\xBB\xBF" + sample_body, std::nullopt},
        {"comment after it", sample_body + " // note", std::nullopt},
        {"invalid UTF-8 in a string",
         R"({"sessionId":"s-)" "\xC3\x28" R"(","code":"c","companionToken":"t","expiresAt":1,"remoteUrl":"u"})",
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto decoded = decode_cloud_session(test.body);
        if (test.expected) {
            // Checked with ASSERT because the next line reads the value. A failure here ends the
            // whole test, so the rows after this one are not tried.
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, *test.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            // The text is the same whatever the cause, so a caller cannot tell an empty body from
            // a missing key or a bad number.
            EXPECT_EQ(decoded.error(), "error decoding response body");
        }
    }
}

struct PollCase {
    std::string name;
    std::string body;
    // There are two levels of none: an empty optional means the body must be refused, while a
    // PollResult whose command is nullopt means it decodes and carries no command.
    std::optional<PollResult> expected;
};

TEST(PollResultDecoding, FollowsTheReadingRules) {
    // command may be missing or null, and both give nullopt, but an empty text stays a command.
    // share may be missing, which counts as false, yet null is refused. A known key may come only
    // once, even if both values are null, so the decoder has to remember that it saw the key and
    // not just look for a stored value. Keys inside nested values do not count, as the row with q
    // and o shows. Command text is not compared with the known actions: "Black " is kept with its
    // blank.
    const std::vector<PollCase> cases = {
        {"a command", R"({"command":"next","expiresAt":42})", PollResult{"next", 42}},
        {"only expiresAt", R"({"expiresAt":42})", PollResult{std::nullopt, 42}},
        {"command null", R"({"command":null,"expiresAt":42})", PollResult{std::nullopt, 42}},
        {"any command text kept", R"({"expiresAt":42,"command":"Black "})", PollResult{"Black ", 42}},
        {"empty command text", R"({"command":"","expiresAt":42})", PollResult{"", 42}},
        {"unknown keys of every type", R"({"q":[{"command":1}],"o":{"expiresAt":"x"},"command":"end","expiresAt":1})",
         PollResult{"end", 1}},
        {"trailing blanks and line breaks", "{\"expiresAt\":1}\n\r\n  ", PollResult{std::nullopt, 1}},
        {"plain digits for a whole value", R"({"expiresAt":1700000000000})", PollResult{std::nullopt, 1700000000000}},
        {"fraction for a whole value", R"({"expiresAt":1700000000000.0})", std::nullopt},
        {"exponent for a whole value", R"({"expiresAt":17e11})", std::nullopt},
        {"expiresAt missing", R"({"command":"next"})", std::nullopt},
        {"command twice", R"({"command":"next","command":"previous","expiresAt":1})", std::nullopt},
        {"command null twice", R"({"command":null,"command":null,"expiresAt":1})", std::nullopt},
        {"expiresAt twice", R"({"expiresAt":1,"expiresAt":1})", std::nullopt},
        {"command a number", R"({"command":1,"expiresAt":1})", std::nullopt},
        {"command false", R"({"command":false,"expiresAt":1})", std::nullopt},
        {"command an object", R"({"command":{},"expiresAt":1})", std::nullopt},
        {"command an array", R"({"command":["next"],"expiresAt":1})", std::nullopt},
        {"expiresAt null", R"({"command":"next","expiresAt":null})", std::nullopt},
        {"empty body (as with 204)", "", std::nullopt},
        {"two objects", R"({"expiresAt":1}{"expiresAt":1})", std::nullopt},
        {"a number", "42", std::nullopt},
        {"share true", R"({"expiresAt":42,"share":true})", PollResult{std::nullopt, 42, true}},
        {"share with a command", R"({"command":"next","share":true,"expiresAt":42})", PollResult{"next", 42, true}},
        {"share false", R"({"expiresAt":42,"share":false})", PollResult{std::nullopt, 42, false}},
        {"share twice", R"({"expiresAt":42,"share":true,"share":true})", std::nullopt},
        {"share as a string", R"({"expiresAt":42,"share":"true"})", std::nullopt},
        {"share as a number", R"({"expiresAt":42,"share":1})", std::nullopt},
        {"share null", R"({"expiresAt":42,"share":null})", std::nullopt},
        {"share an object", R"({"expiresAt":42,"share":{}})", std::nullopt},
        {"a boolean under another key", R"({"expiresAt":42,"shared":true})", PollResult{std::nullopt, 42, false}},
        {"expiresAt true", R"({"expiresAt":true})", std::nullopt},
        {"command true", R"({"command":true,"expiresAt":1})", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto decoded = decode_poll_result(test.body);
        if (test.expected) {
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, *test.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), "error decoding response body");
        }
    }
}

TEST(ShareInboxDecoding, TakesEachMessageOfOneKind) {
    using Kind = ShareMessage::Kind;
    using Messages = std::vector<ShareMessage>;
    struct Case {
        std::string name;
        std::string body;
        // An empty list is a valid answer and differs from none, which means the body is refused.
        std::optional<Messages> expected;
    };
    // The kind comes from the one key among commit, offer and sealed that a message holds, before
    // or after phone. A message with none or two of them is refused. The value is kept as the text
    // that came: "Y29t" stays "Y29t" and "x" passes, since nothing is decoded from base64 here.
    const std::vector<Case> cases = {
        {"none", R"({"messages":[]})", Messages{}},
        {"every kind, in order",
         R"({"messages":[{"phone":"p1","commit":"Y29t"},{"phone":"p2","offer":"b2Zm"},{"sealed":"c2Vh","phone":"p1"}]})",
         Messages{{"p1", Kind::commit, "Y29t"}, {"p2", Kind::offer, "b2Zm"}, {"p1", Kind::sealed, "c2Vh"}}},
        {"other keys skipped", R"({"v":1,"messages":[{"phone":"p","at":[1],"commit":"x"}],"more":{}})",
         Messages{{"p", Kind::commit, "x"}}},
        {"blanks around", " \n{\"messages\":[]}\r\n", Messages{}},
        {"two kinds in one message", R"({"messages":[{"phone":"p","commit":"x","offer":"y"}]})", std::nullopt},
        {"no kind", R"({"messages":[{"phone":"p","other":"x"}]})", std::nullopt},
        {"no phone", R"({"messages":[{"commit":"x"}]})", std::nullopt},
        {"phone a number", R"({"messages":[{"phone":1,"commit":"x"}]})", std::nullopt},
        {"value a number", R"({"messages":[{"phone":"p","sealed":7}]})", std::nullopt},
        {"value null", R"({"messages":[{"phone":"p","offer":null}]})", std::nullopt},
        {"a message that is no object", R"({"messages":["p"]})", std::nullopt},
        {"messages an object", R"({"messages":{"phone":"p","commit":"x"}})", std::nullopt},
        {"messages missing", "{}", std::nullopt},
        {"an array", R"([{"phone":"p","commit":"x"}])", std::nullopt},
        {"text after it", R"({"messages":[]} x)", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{\"messages\":[]}", std::nullopt},
        {"comment", R"({"messages":[]} // c)", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto decoded = decode_share_inbox(test.body);
        if (test.expected) {
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, *test.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), "error decoding response body");
        }
    }
}

TEST(SlotNumberDecoding, IsOneWholeNumber) {
    // The row with x shows that other keys are skipped and that all 64 bits can be used. A minus
    // sign, a fraction, quotes or a second n make the body fail.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {R"({"n":1})", 1},          {R"({"n":18446744073709551615,"x":[]})", 18446744073709551615ULL},
        {R"({"n":-1})", std::nullopt}, {R"({"n":1.5})", std::nullopt},
        {R"({"n":"1"})", std::nullopt}, {R"({"n":1,"n":2})", std::nullopt},
        {"{}", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        const auto decoded = decode_slot_number(body);
        // Stops the test unless both are present or both absent, so the value read below is there.
        ASSERT_EQ(decoded.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*decoded, *expected);
        }
    }
}

TEST(StatusText, IsTheCodeAndItsStandardReasonPhrase) {
    // A code without a phrase still gives its number, followed by a placeholder. This holds inside
    // a known class too, as 299 shows, and for codes that other standards define, such as 451.
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {300, "300 Multiple Choices"},
        {301, "301 Moved Permanently"},
        {306, "306 <unknown status code>"},  // reserved, no phrase
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {418, "418 <unknown status code>"},  // reserved, no phrase
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Content"},
        {429, "429 <unknown status code>"},  // defined outside the HTTP semantics standard
        {451, "451 <unknown status code>"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {505, "505 HTTP Version Not Supported"},
        {299, "299 <unknown status code>"},
        {199, "199 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(status_text(code), text);
    }
}

TEST(StatusText, SuccessIsTwoHundredToTwoNinetyNine) {
    // Success depends on the range alone, both ends included: 299 counts although status_text has
    // no phrase for it, and 300 is the first code past the end.
    const std::vector<std::pair<long, bool>> cases = {
        {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, false}, {101, false}};
    for (const auto& [code, success] : cases) {
        EXPECT_EQ(is_success_status(code), success) << code;
    }
}

TEST(RelayUrls, AreTheOriginAndThePath) {
    EXPECT_EQ(create_session_url("https://relay.test:8443"), "https://relay.test:8443/api/relay/sessions");
    // Each pair is a raw id and its form in the query. The signs & = # + ; and % are escaped
    // because they can have a meaning there: a&b=c left as it is would end the id at a and begin a
    // parameter b. Signs such as / ? : and @ may stand in a query and pass unchanged. Other bytes
    // are escaped one by one, so an é of two UTF-8 bytes becomes %C3%A9. The last id needs its
    // length of 5, because a plain literal would end at the zero byte and give only nul.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"abc-123_X.y~z", "abc-123_X.y~z"},
        {"", ""},
        {"a/b?c:d@e!f$g'h(i)j*k,l", "a/b?c:d@e!f$g'h(i)j*k,l"},
        {"a&b=c", "a%26b%3Dc"},
        {"x#frag", "x%23frag"},
        {"one two+three;four", "one%20two%2Bthree%3Bfour"},
        {"50%", "50%25"},
        {"line\r\nbreak", "line%0D%0Abreak"},
        {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("nul\0x", 5), "nul%00x"},
    };
    for (const auto& [id, escaped] : ids) {
        EXPECT_EQ(poll_url("https://relay.test", id), "https://relay.test/api/relay/poll?session=" + escaped) << id;
        EXPECT_EQ(share_inbox_url("https://relay.test", id), "https://relay.test/api/relay/share?session=" + escaped)
            << id;
        // One id serves as session and as phone, which shows that both parameters get the same
        // escaping.
        EXPECT_EQ(slot_url("https://relay.test", id, id),
                  "https://relay.test/api/relay/frame?session=" + escaped + "&phone=" + escaped)
            << id;
    }
}

TEST(PageRecords, AreCompactJsonInMemberOrder) {
    EXPECT_EQ(to_json(SessionView{"ABC123", "https://r.example/p/ABC123", 1700000000000}),
              R"({"code":"ABC123","remoteUrl":"https://r.example/p/ABC123","expiresAt":1700000000000})");
    // The value has to be written as a whole number. Through a double, 2^64 - 1 would round up to
    // 18446744073709551616.
    EXPECT_EQ(to_json(SessionView{"", "", 18446744073709551615ULL}),
              R"({"code":"","remoteUrl":"","expiresAt":18446744073709551615})");
    EXPECT_EQ(to_json(RelayEvent{"connected", "Cloud remote is ready"}),
              R"({"status":"connected","message":"Cloud remote is ready"})");
    // The arrow goes out as its own UTF-8 bytes, not as an escape.
    EXPECT_EQ(to_json(RelayEvent{"permission", "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility"}),
              "{\"status\":\"permission\",\"message\":\"Enable Redivivi Vavezev in Privacy & Security \u2192 "
              "Accessibility\"}");
    EXPECT_EQ(to_json(RelayEvent{"reconnecting", "say \"hi\"\\\n\t\x01"}),
              R"({"status":"reconnecting","message":"say \"hi\"\\\n\t\u0001"})");
}

TEST(ActionLabels, NameEverySlideActionExactly) {
    // The match is exact, capitals included. blank is the action whose label reads Black screen,
    // so black itself is no action and has no label.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"next", "Next slide"}, {"previous", "Previous slide"}, {"start", "Start"},   {"end", "End"},
        {"blank", "Black screen"}, {"Next", std::nullopt},     {"black", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [action, label] : cases) {
        EXPECT_EQ(action_label(action), label) << action;
    }
}

}  // namespace
}  // namespace companion
