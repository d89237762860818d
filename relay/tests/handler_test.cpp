// The relay's rules in one place: the request handler called directly, with
// the relay's own memory behind it and the clock in the test's hands. Which
// path answers what, what is refused and how, and which requests are held
// and how they end.
#include "logic/handler.hpp"
#include "logic/sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace relay {
namespace {

using nlohmann::json;

constexpr std::string_view origin = "https://relay.test";

// One request in short form. The constructor lets a test write just the method and target in
// braces, adding body and token when needed; the rarer headers are set afterwards through from,
// typed or the field itself.
struct Call {
    Call(http::verb method, std::string target, std::string body = {}, std::string token = {})
        : method(method), target(std::move(target)), body(std::move(body)), token(std::move(token)) {}
    // Returns the call itself, so it can be chained onto a temporary inside a table of cases. The
    // reference is good only until the end of that expression, by which time the case has copied
    // it.
    Call& from(std::string page_origin) { from_origin = std::move(page_origin); return *this; }
    Call& typed(std::string type) { content_type = std::move(type); return *this; }

    http::verb method;
    std::string target;
    std::string body;
    std::string token;                          // sent as a bearer token when not empty
    std::string content_type = "application/json";
    std::string from_origin;                    // an Origin header when not empty
    std::string if_none_match;
};

// Builds the handler anew for each test, so no session, queue or rate count carries over. There is
// no socket or timer: a test sends a request, reads from the reply whether it is to be held, and
// plays the server's part by calling finish_poll itself.
class HandlerTest : public ::testing::Test {
protected:
    HandlerReply send(const Call& c) {
        Request req{c.method, c.target, 11};
        if (!c.token.empty()) req.set(http::field::authorization, "Bearer " + c.token);
        // A POST gets the content type even with an empty body, so it is not refused merely for
        // lacking one. A GET without a body carries none.
        if (!c.body.empty() || c.method == http::verb::post) req.set(http::field::content_type, c.content_type);
        if (!c.from_origin.empty()) req.set(http::field::origin, c.from_origin);
        if (!c.if_none_match.empty()) req.set(http::field::if_none_match, c.if_none_match);
        req.body() = c.body;
        // Must follow the body, because it sets Content-Length from the body's size.
        req.prepare_payload();
        // All requests come from one client address, so the limits per client count them together
        // within a test.
        return handler.handle(req, RequestContext{"192.0.2.7", now});
    }

    static json body_of(const HandlerReply& r) { return json::parse(r.response.body()); }

    // A session as the companion makes it: its id, tokens and code.
    struct Made {
        std::string id, companion_token, phone_token, code;
    };
    Made create() {
        const auto r = send({http::verb::post, "/api/relay/sessions", "{}"});
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(r.response.result(), http::status::created);
        const auto b = body_of(r);
        const std::string url = b["remoteUrl"];
        // The phone's token is the part of the remote address after '#'. A browser does not send
        // that fragment to the server, so the test has to cut it out as the page would.
        return {b["sessionId"], b["companionToken"], url.substr(url.find('#') + 1), b["code"]};
    }
    HandlerReply poll(const Made& s) { return send({http::verb::get, "/api/relay/poll?session=" + s.id, "", s.companion_token}); }
    // query is appended to a target that already has a parameter, so it must begin with '&', as in
    // "&wait=1".
    HandlerReply tap(const Made& s, std::string_view action, std::string_view query = "") {
        return send({http::verb::post, "/api/relay/command?session=" + s.id + std::string(query),
                     json{{"action", action}}.dump(), s.phone_token});
    }

    // The clock in milliseconds. It moves only when a test adds to it, so expiry and age can be
    // tested to the millisecond without sleeping.
    std::uint64_t now = 1'000'000;
    StoreLimits limits;
    // From here the order of declaration matters: slides is built on store, sessions on both and
    // handler on sessions and slides. Members are constructed in this order and destroyed in
    // reverse, so none outlives what it refers to.
    Store store{limits};
    SlideLimits slide_limits;
    MemorySlides slides{store, slide_limits};
    MemorySessions sessions{store, &slides};
    // The three numbers are the longest holds in milliseconds: 20000 for a companion's poll, 10000
    // for a phone's status and 2000 for a command that waits. They differ so that a test can tell
    // from wait_ms which one was applied.
    Handler handler{sessions, slides, HandlerConfig{std::string(origin), 20000, 10000, 2000}};
};

TEST_F(HandlerTest, PathsAndMethodsAreRoutedOrRefused) {
    struct Case {
        http::verb method;
        std::string target;
        http::status status;
        std::string allow;  // the Allow header of a 405
    };
    // No session exists in this test, yet "/r/Abc-123_x" is answered with 200: the page is given
    // for any well-formed id, without telling whether there is such a session. The API paths with
    // the wrong method carry no token and still expect 405, so the method is judged before the
    // token.
    const Case cases[] = {
        {http::verb::get, "/", http::status::ok, ""},
        {http::verb::head, "/index.html", http::status::ok, ""},
        {http::verb::post, "/", http::status::method_not_allowed, "GET, HEAD"},
        {http::verb::get, "/r/Abc-123_x", http::status::ok, ""},
        {http::verb::get, "/r/not%20an%20id", http::status::not_found, ""},
        {http::verb::get, "/r/", http::status::not_found, ""},
        {http::verb::delete_, "/r/abc", http::status::method_not_allowed, "GET, HEAD"},
        {http::verb::get, "/assets/remote.js", http::status::ok, ""},
        {http::verb::get, "/assets/remote.html", http::status::not_found, ""},  // pages only at their own paths
        {http::verb::get, "/assets/missing.js", http::status::not_found, ""},
        {http::verb::get, "/assets/../index.html", http::status::not_found, ""},
        {http::verb::get, "/api/relay/sessions", http::status::method_not_allowed, "POST"},
        {http::verb::post, "/api/relay/poll", http::status::method_not_allowed, "GET"},
        {http::verb::get, "/api/relay/command", http::status::method_not_allowed, "POST"},
        {http::verb::post, "/api/relay/status", http::status::method_not_allowed, "GET"},
        {http::verb::get, "/api/relay/pair", http::status::method_not_allowed, "POST"},
        {http::verb::get, "/api/relay/other", http::status::not_found, ""},
        {http::verb::get, "/elsewhere", http::status::not_found, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        const auto r = send({c.method, c.target});
        EXPECT_EQ(r.response.result(), c.status);
        // A missing header reads as an empty string, so this also checks that answers other than a
        // 405 carry no Allow.
        EXPECT_EQ(std::string(r.response[http::field::allow]), c.allow);
        EXPECT_FALSE(r.hold);
        // Every answer carries the page's protections.
        EXPECT_EQ(std::string(r.response["Content-Security-Policy"]), content_security_policy);
        EXPECT_EQ(std::string(r.response["X-Content-Type-Options"]), "nosniff");
    }
}

TEST_F(HandlerTest, PagesAreRevalidatedByTheirTag) {
    const auto first = send({http::verb::get, "/assets/remote.js"});
    ASSERT_EQ(first.response.result(), http::status::ok);
    const std::string etag{first.response[http::field::etag]};
    ASSERT_FALSE(etag.empty());
    EXPECT_FALSE(first.response.body().empty());

    Call again{http::verb::get, "/assets/remote.js"};
    // Sends back the tag exactly as received, quotes included, as a browser would when it checks
    // its cached copy.
    again.if_none_match = etag;
    const auto fresh = send(again);
    EXPECT_EQ(fresh.response.result(), http::status::not_modified);
    EXPECT_TRUE(fresh.response.body().empty());

    const auto head = send({http::verb::head, "/assets/remote.js"});
    EXPECT_TRUE(head.response.body().empty());
    // A HEAD answer has no body but must announce the length a GET would have, so it is compared
    // with the size of the first answer's body and not with its own.
    EXPECT_EQ(std::string(head.response[http::field::content_length]), std::to_string(first.response.body().size()));
}

TEST_F(HandlerTest, ASessionIsMadeWithItsRemoteAddressAndPairedByItsCode) {
    const auto s = create();
    EXPECT_EQ(s.code.size(), code_length);
    EXPECT_FALSE(s.phone_token.empty());

    const auto paired = send({http::verb::post, "/api/relay/pair", json{{"code", s.code}}.dump()});
    ASSERT_EQ(paired.response.result(), http::status::ok);
    // The session's remote page, with a phone token of this pairing's own.
    const std::string url = body_of(paired)["remoteUrl"];
    const auto page = std::string(origin) + "/r/" + s.id + "#";
    // Stops the test if the address is shorter or different, because substr below throws when its
    // start lies beyond the end of the string.
    ASSERT_TRUE(url.starts_with(page)) << url;
    EXPECT_TRUE(url.substr(page.size()).starts_with("1.")) << url;
    ASSERT_TRUE(paired.log);
    EXPECT_NE(paired.log->find("paired phone 1 of 3"), std::string::npos);
    EXPECT_EQ(paired.log->find(s.phone_token), std::string::npos);  // never a secret in the log
}

TEST_F(HandlerTest, RequestsThatMayNotActAreRefusedWithTheirReason) {
    // The calls in the table need the ids and tokens of both sessions, so these are made first.
    const auto s = create();
    const auto other = create();
    struct Case {
        std::string name;
        Call call;
        http::status status;
        std::string error;
    };
    // Each call is close to one that would succeed, so the exact error text shows which check
    // refused it. wait means different things on the two paths: for a command it is a switch that
    // may only be 1, while for a status it is the number of the awaited command. Numbers start at
    // 1, so 0 is malformed there.
    const Case cases[] = {
        {"another site's page", Call{http::verb::post, "/api/relay/sessions", "{}"}.from("https://evil.test"),
         http::status::forbidden, "Cross-origin request refused"},
        {"a form's body", Call{http::verb::post, "/api/relay/pair", R"({"code":"x"})"}.typed("text/plain"),
         http::status::unsupported_media_type, "Body must be application/json"},
        {"not a JSON object", {http::verb::post, "/api/relay/sessions", "[1]"}, http::status::bad_request,
         "Malformed request body"},
        {"no token", {http::verb::get, "/api/relay/poll?session=" + s.id}, http::status::unauthorized,
         "Not authorised"},
        {"the phone's token where the companion's is due",
         {http::verb::get, "/api/relay/poll?session=" + s.id, "", s.phone_token}, http::status::unauthorized,
         "Not authorised"},
        {"another session's token",
         {http::verb::post, "/api/relay/command?session=" + s.id, R"({"action":"next"})", other.phone_token},
         http::status::unauthorized, "Not authorised"},
        {"no action", {http::verb::post, "/api/relay/command?session=" + s.id, "{}", s.phone_token},
         http::status::bad_request, "Missing action"},
        {"an action the computer does not know",
         {http::verb::post, "/api/relay/command?session=" + s.id, R"({"action":"reboot"})", s.phone_token},
         http::status::bad_request, "Unknown action"},
        {"a command's wait other than 1",
         {http::verb::post, "/api/relay/command?session=" + s.id + "&wait=2", R"({"action":"next"})", s.phone_token},
         http::status::bad_request, "Malformed wait"},
        {"a status wait of 0", {http::verb::get, "/api/relay/status?session=" + s.id + "&wait=0", "", s.phone_token},
         http::status::bad_request, "Malformed wait"},
        {"a phone id that is not an id",
         {http::verb::get, "/api/relay/status?session=" + s.id + "&phone=a%20b", "", s.phone_token},
         http::status::bad_request, "Malformed phone"},
        {"no code", {http::verb::post, "/api/relay/pair", "{}"}, http::status::bad_request, "Missing code"},
        {"a wrong code", {http::verb::post, "/api/relay/pair", R"({"code":"ZZZZZZ"})"}, http::status::not_found,
         "No session with this code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = send(c.call);
        EXPECT_EQ(r.response.result(), c.status);
        EXPECT_EQ(body_of(r)["error"], c.error);
        EXPECT_FALSE(r.hold);
        // A wake would make the server finish a companion's held poll for a command that was never
        // accepted.
        EXPECT_FALSE(r.wake);
    }
    // Nothing reached the session's queue.
    EXPECT_EQ(body_of(send({http::verb::get, "/api/relay/status?session=" + s.id, "", s.phone_token}))["queued"], 0);
}

TEST_F(HandlerTest, AnEmptyPollIsHeldAndATapWakesItWithItsCommand) {
    const auto s = create();
    const auto held = poll(s);
    // An ASSERT, since the lines below read through hold and would be undefined if it were empty.
    ASSERT_TRUE(held.hold);
    EXPECT_EQ(held.hold->session_id, s.id);
    EXPECT_EQ(held.hold->wait_ms, 20000u);
    // Marks the hold as a companion's poll, and not as a phone waiting for its tap to be taken.
    EXPECT_FALSE(held.hold->command);

    now += 100;
    const auto tapped = tap(s, "next");
    EXPECT_EQ(tapped.response.result(), http::status::accepted);
    EXPECT_EQ(body_of(tapped)["seq"], 1);
    EXPECT_EQ(tapped.wake, s.id);  // the server answers the held poll now

    // The second argument says whether a newer poll has replaced this one. Here it is false, so
    // finishing the poll takes the waiting command out of the queue.
    const auto answered = handler.finish_poll(*held.hold, false, now);
    EXPECT_EQ(body_of(answered)["command"], "next");
    ASSERT_TRUE(answered.delivered);
    EXPECT_EQ(answered.delivered->delivered, 1u);  // the phones waiting for it hear of it

    // A poll replaced by a newer one ends empty and takes nothing: the
    // newer poll gets the command.
    const auto replaced = poll(s);
    ASSERT_TRUE(replaced.hold);
    tap(s, "previous");
    // With true the held poll ends with a null command although "previous" is waiting. Had it
    // taken the command, the answer would go to a poll the companion has given up, and the tap
    // would be lost.
    EXPECT_TRUE(body_of(handler.finish_poll(*replaced.hold, true, now))["command"].is_null());
    EXPECT_EQ(body_of(poll(s))["command"], "previous");
}

TEST_F(HandlerTest, AHoldNeverOutlivesItsSession) {
    const auto s = create();
    ASSERT_TRUE(poll(s).hold);  // a companion that polls keeps its session
    // Leaves 5000 ms of the session's life, counted from the poll at the starting time. The full
    // hold of 20000 ms would run 15000 ms past the end, so it has to be cut to the 5000 that
    // remain.
    now += limits.session_ttl_ms - 5000;
    const auto held = poll(s);
    ASSERT_TRUE(held.hold);
    EXPECT_EQ(held.hold->wait_ms, 5000u);
}

TEST_F(HandlerTest, APhoneWaitsForItsTapToBeTakenThenHearsSo) {
    const auto s = create();
    // The tap is queued at once and only its answer is held, which is why the same reply both asks
    // for a hold and wakes the companion's poll.
    const auto waiting = tap(s, "next", "&wait=1");
    ASSERT_TRUE(waiting.hold);
    EXPECT_TRUE(waiting.hold->command);
    // The command counts as taken once the session's delivered count reaches this number.
    EXPECT_EQ(waiting.hold->awaited_seq, 1u);
    EXPECT_EQ(waiting.hold->wait_ms, 2000u);
    EXPECT_EQ(waiting.wake, s.id);

    // Its status, asked to wait for the same command, is held too.
    const auto status = send({http::verb::get, "/api/relay/status?session=" + s.id + "&wait=1&phone=p1", "",
                              s.phone_token});
    ASSERT_TRUE(status.hold);
    EXPECT_FALSE(status.hold->command);
    EXPECT_EQ(status.hold->wait_ms, 10000u);

    // Not taken yet: the phone hears it waits for the computer.
    EXPECT_EQ(body_of(handler.finish_poll(*waiting.hold, false, now)), (json{{"seq", 1}, {"delivered", false}}));

    EXPECT_EQ(body_of(poll(s))["command"], "next");
    EXPECT_EQ(body_of(handler.finish_poll(*waiting.hold, false, now)), (json{{"seq", 1}, {"delivered", true}}));
    const auto seen = body_of(handler.finish_poll(*status.hold, false, now));
    EXPECT_EQ(seen["delivered"], 1);
    EXPECT_EQ(seen["queued"], 1);
    // Equal to now because the poll just above was the companion's last contact and the clock has
    // not moved since.
    EXPECT_EQ(seen["companionSeenAt"], now);

    // A wait for a command already taken, or never queued, is answered at once.
    for (const char* wait : {"1", "7"}) {
        SCOPED_TRACE(wait);
        EXPECT_FALSE(send({http::verb::get, "/api/relay/status?session=" + s.id + "&wait=" + wait, "",
                           s.phone_token}).hold);
    }
}

TEST_F(HandlerTest, ATapLeftTooLongIsReportedDropped) {
    const auto s = create();
    const auto waiting = tap(s, "next", "&wait=1");
    ASSERT_TRUE(waiting.hold);
    // One millisecond beyond the greatest age a command may reach in the queue.
    now += limits.command_max_age_ms + 1;
    const auto polled = poll(s);  // drops it for its age rather than hand it out late
    // Dropping the only command leaves the queue empty, so this poll is held like any other that
    // finds nothing.
    ASSERT_TRUE(polled.hold);
    // Set although no command was handed out, because phones waiting for the dropped one must be
    // told that its fate is settled.
    ASSERT_TRUE(polled.delivered);
    // The extra dropped field tells the phone that its tap will never be carried out. A tap merely
    // not taken yet gives the same answer without that field.
    EXPECT_EQ(body_of(handler.finish_poll(*waiting.hold, false, now)),
              (json{{"seq", 1}, {"delivered", false}, {"dropped", true}}));
}

// Covers a relay whose three wait times are zero. It builds its own handler, since the fixture's
// is set up with real waits.
TEST(HandlerWithoutHolding, AnswersEveryPollAtOnce) {
    Store store{StoreLimits{}};
    MemorySlides slides{store, SlideLimits{}};
    MemorySessions sessions{store, &slides};
    Handler handler{sessions, slides, HandlerConfig{"https://relay.test", 0, 0, 0}};
    Request create{http::verb::post, "/api/relay/sessions", 11};
    create.set(http::field::content_type, "application/json");
    create.body() = "{}";
    create.prepare_payload();
    // The second value in braces is the clock. The poll below comes one millisecond later, well
    // within the session's life.
    const auto made = json::parse(handler.handle(create, {"192.0.2.7", 1}).response.body());

    Request poll{http::verb::get, "/api/relay/poll?session=" + made["sessionId"].get<std::string>(), 11};
    poll.set(http::field::authorization, "Bearer " + made["companionToken"].get<std::string>());
    const auto r = handler.handle(poll, {"192.0.2.7", 2});
    // With a wait of zero, an empty queue gives an ordinary 200 with a null command, where the
    // fixture's handler would have asked for a hold.
    EXPECT_FALSE(r.hold);
    EXPECT_EQ(r.response.result(), http::status::ok);
    EXPECT_TRUE(json::parse(r.response.body())["command"].is_null());
}

}  // namespace
}  // namespace relay
