// The slide on the phone as the relay sees it: the request handler called
// directly, with the relay's own memory behind it and the clock in the test's
// hands. The share inbox, the frame slots, what is refused and how, and what
// a session that never shares keeps (nothing).
#include "logic/handler.hpp"
#include "logic/sessions.hpp"
#include "logic/slides.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace relay {
namespace {

using nlohmann::json;

// The handler gets this as its own origin. A request that carries a different Origin header is
// refused as forbidden, while one without the header, as most tests here send, is let through.
constexpr std::string_view origin = "https://relay.test";

// One request in short form. The tests fill it by position, so the order of the fields matters.
// The defaults let a GET stop after the target, or give an empty body and then a token.
struct Call {
    http::verb method;
    std::string target;
    std::string body = {};
    std::string token = {};
    std::string content_type = {};  // none when empty
    std::string from_origin = {};   // an Origin header when not empty
};

// Each test gets a fresh store, slides, sessions and handler. The helpers below play the two
// sides: the companion polls, takes the inbox and puts frames, while the phone shares messages and
// fetches frames. No socket is involved, so a request that has to wait comes back as a hold, which
// the test ends itself with finish_poll.
class SlideRoutes : public ::testing::Test {
protected:
    // Headers for empty fields are left out, not sent empty, so a missing token can be told from a
    // wrong one. The body is set before prepare_payload, which works out the Content-Length from
    // it. The test's clock goes along in the context.
    HandlerReply send(const Call& c) {
        Request req{c.method, c.target, 11};
        if (!c.token.empty()) req.set(http::field::authorization, "Bearer " + c.token);
        if (!c.content_type.empty()) req.set(http::field::content_type, c.content_type);
        if (!c.from_origin.empty()) req.set(http::field::origin, c.from_origin);
        req.body() = c.body;
        req.prepare_payload();
        return handler.handle(req, RequestContext{"192.0.2.7", now});
    }
    // json::parse throws on a body that is not JSON, an empty one included, and that fails the
    // test. Frame replies are therefore read through body() instead.
    static json body_of(const HandlerReply& r) { return json::parse(r.response.body()); }

    struct Made {
        std::string id, companion_token, phone_token;
    };
    // Opens a session as the companion would. The phone's token comes only inside remoteUrl, after
    // the '#', so it is cut out of there. The status is checked with EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    Made create() {
        const auto r = send({http::verb::post, "/api/relay/sessions", "{}", "", "application/json"});
        EXPECT_EQ(r.response.result(), http::status::created);
        const auto b = body_of(r);
        const std::string url = b["remoteUrl"];
        return {b["sessionId"], b["companionToken"], url.substr(url.find('#') + 1)};
    }
    // The reply either holds the request open, with hold set, or answers at once because something
    // is waiting.
    HandlerReply poll(const Made& s) { return send({http::verb::get, "/api/relay/poll?session=" + s.id, "", s.companion_token}); }
    // The message is a JSON object whose single key is its kind, such as commit, offer or sealed.
    HandlerReply share(const Made& s, std::string_view phone, const json& message) {
        return send({http::verb::post, "/api/relay/share?session=" + s.id + "&phone=" + std::string(phone),
                     message.dump(), s.phone_token, "application/json"});
    }
    // The same path as share, but read with GET and the companion's token. Taking also empties the
    // inbox, so a second call does not repeat the first.
    HandlerReply take(const Made& s) { return send({http::verb::get, "/api/relay/share?session=" + s.id, "", s.companion_token}); }
    // Stores the bytes as the phone's latest message, in place of the one before. The bytes come
    // by value so that they can be moved into the request.
    HandlerReply put(const Made& s, std::string_view phone, std::string bytes) {
        return send({http::verb::put, "/api/relay/frame?session=" + s.id + "&phone=" + std::string(phone),
                     std::move(bytes), s.companion_token, "application/octet-stream"});
    }
    // The number in after is the last one the page has read; 0 means it has read none, since slots
    // count from 1.
    HandlerReply fetch(const Made& s, std::string_view phone, std::uint64_t after) {
        return send({http::verb::get,
                     "/api/relay/frame?session=" + s.id + "&phone=" + std::string(phone) + "&after=" + std::to_string(after),
                     "", s.phone_token});
    }

    // Milliseconds. It moves only when a test changes it, so expiry can be tested to the exact
    // millisecond without sleeping.
    std::uint64_t now = 1'000'000;
    StoreLimits limits;
    // Small enough for a test to reach: eight waiting messages, four phones in a session, 100
    // bytes in a frame and 250 bytes over all sessions. The sums in the limits test rest on these
    // numbers.
    SlideLimits slide_limits{.messages_waiting = 8, .phones = 4, .frame_bytes = 100, .frames_bytes = 250};
    // From here on the order of declaration matters: members are built from top to bottom, and
    // slides needs the store, sessions needs both, and the handler needs sessions and slides.
    Store store{limits};
    MemorySlides slides{store, slide_limits};
    MemorySessions sessions{store, &slides};
    Handler handler{sessions, slides, HandlerConfig{std::string(origin), 20000, 10000, 2000}};
};

TEST_F(SlideRoutes, SharedMessagesWakeThePollAndAreTakenOnceOldestFirst) {
    const auto s = create();
    const auto held = poll(s);
    // ASSERT, not EXPECT, since the next step dereferences the hold.
    ASSERT_TRUE(held.hold);
    // Nothing waits: the poll's answer is the one it always was.
    EXPECT_EQ(handler.finish_poll(*held.hold, false, now).response.body(),
              R"({"command":null,"expiresAt":)" + std::to_string(held.hold->expires_at) + "}");

    // This poll is held before anything is shared, so it shows that a message arriving in the
    // meantime is seen when the poll is finished, not when it began.
    const auto again = poll(s);
    ASSERT_TRUE(again.hold);
    const auto shared = share(s, "p1", {{"commit", "AAEC"}});
    EXPECT_EQ(shared.response.result(), http::status::accepted);
    EXPECT_EQ(body_of(shared), json::object());
    // The reply names the session whose held poll can now be ended. Without it the companion would
    // learn of the message only when its wait ran out.
    EXPECT_EQ(shared.wake, s.id);
    // The poll only says that something waits. It takes nothing: this first message is still in
    // the list that take returns below.
    EXPECT_EQ(body_of(handler.finish_poll(*again.hold, false, now))["share"], true);

    ASSERT_EQ(share(s, "p2", {{"offer", "b-_9"}}).response.result(), http::status::accepted);
    ASSERT_EQ(share(s, "p1", {{"sealed", "xyz"}}).response.result(), http::status::accepted);
    // Messages waiting: the poll answers at once, saying so.
    const auto told = poll(s);
    EXPECT_FALSE(told.hold);
    EXPECT_EQ(body_of(told)["share"], true);

    const auto taken = take(s);
    ASSERT_EQ(taken.response.result(), http::status::ok);
    // One queue serves all phones of the session, in order of arrival: p1, p2, then p1 again, not
    // grouped by phone. Each entry has the phone's id added to the message it sent.
    EXPECT_EQ(body_of(taken), (json{{"messages",
                                     {{{"phone", "p1"}, {"commit", "AAEC"}},
                                      {{"phone", "p2"}, {"offer", "b-_9"}},
                                      {{"phone", "p1"}, {"sealed", "xyz"}}}}}));
    // An empty inbox answers with an empty list, not an error.
    EXPECT_EQ(body_of(take(s)), (json{{"messages", json::array()}}));
    const auto after = poll(s);
    ASSERT_TRUE(after.hold);
    // Once the inbox is empty the key is gone altogether, not set to false, so the answer has its
    // old form again.
    EXPECT_FALSE(body_of(handler.finish_poll(*after.hold, false, now)).contains("share"));
}

TEST_F(SlideRoutes, AFetchGetsTheLatestMessageOrWaitsForANewerOne) {
    const auto s = create();
    // No slot yet: the fetch waits, and ends empty.
    const auto empty = fetch(s, "p1", 0);
    ASSERT_TRUE(empty.hold);
    // Tells a waiting fetch from a waiting poll. Both are ended through finish_poll, which has to
    // answer each in its own way.
    EXPECT_TRUE(empty.hold->frame);
    EXPECT_EQ(empty.hold->wait_ms, 10000u);
    EXPECT_EQ(handler.finish_poll(*empty.hold, false, now).response.result(), http::status::no_content);

    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 1 + 3 + 1 + 5 = 10 bytes. They must come back unchanged.
    const auto first = put(s, "p1", std::string("\x01key\0bytes", 10));
    ASSERT_EQ(first.response.result(), http::status::ok);
    EXPECT_EQ(body_of(first), (json{{"n", 1}}));
    // The counterpart of wake for frames: it names the session, the phone and the new number,
    // which is what is needed to find the fetches waiting for this slot.
    ASSERT_TRUE(first.frame);
    EXPECT_EQ(first.frame->session_id, s.id);
    EXPECT_EQ(first.frame->phone, "p1");
    EXPECT_EQ(first.frame->n, 1u);

    // The page has read 0 and the slot is at 1, so the answer comes at once. The number travels in
    // the X-Frame header because the body is nothing but the bytes.
    const auto got = fetch(s, "p1", 0);
    ASSERT_FALSE(got.hold);
    EXPECT_EQ(got.response.result(), http::status::ok);
    EXPECT_EQ(got.response.body(), std::string("\x01key\0bytes", 10));
    EXPECT_EQ(std::string(got.response["X-Frame"]), "1");
    EXPECT_EQ(std::string(got.response[http::field::content_type]), "application/octet-stream");
    // Another page's slot is its own.
    EXPECT_TRUE(fetch(s, "p2", 0).hold);

    // The page already has number 1, the slot's latest, so it waits. The hold keeps that number to
    // compare with when it is finished.
    const auto waiting = fetch(s, "p1", 1);
    ASSERT_TRUE(waiting.hold);
    EXPECT_EQ(waiting.hold->frame_after, 1u);
    EXPECT_EQ(body_of(put(s, "p1", "second")), (json{{"n", 2}}));
    // The slot is read when the hold is finished, so the fetch gets the bytes put after it began,
    // under their number 2.
    const auto woken = handler.finish_poll(*waiting.hold, false, now);
    EXPECT_EQ(woken.response.result(), http::status::ok);
    EXPECT_EQ(woken.response.body(), "second");
    EXPECT_EQ(std::string(woken.response["X-Frame"]), "2");
}

// A relay that keeps its slots in its memory forgets them when it restarts,
// while the sessions go on from its journal: the slot is made again from 1,
// and a page that read number 7 before must still get what comes now.
TEST_F(SlideRoutes, APageWhoseNumberIsAboveItsSlotsGetsTheSlotAtOnce) {
    const auto s = create();
    ASSERT_EQ(put(s, "p1", "after the restart").response.result(), http::status::ok);
    // 7 is above the slot's 1, yet the answer comes at once. A test for "slot number greater than
    // after" would leave this page waiting until the slot had passed 7.
    const auto got = fetch(s, "p1", 7);
    ASSERT_FALSE(got.hold);
    EXPECT_EQ(got.response.body(), "after the restart");
    EXPECT_EQ(std::string(got.response["X-Frame"]), "1");

    // Now the page's number equals the slot's, 1 and 1, and that is when a fetch waits. The next
    // put makes it 2 and the fetch can end.
    const auto waiting = fetch(s, "p1", 1);
    ASSERT_TRUE(waiting.hold);
    ASSERT_EQ(put(s, "p1", "next").response.result(), http::status::ok);
    EXPECT_EQ(handler.finish_poll(*waiting.hold, false, now).response.body(), "next");
}

TEST_F(SlideRoutes, RequestsThatMayNotGoOnAreRefused) {
    const auto s = create();
    const auto share_target = "/api/relay/share?session=" + s.id + "&phone=p1";
    const auto frame_target = "/api/relay/frame?session=" + s.id + "&phone=p1";
    const std::string json_type = "application/json";
    const std::string octets = "application/octet-stream";
    // The text in what is printed by SCOPED_TRACE when a case fails, which tells the rows apart.
    struct Case {
        std::string what;
        Call call;
        http::status status;
    };
    // The share cases start from a good request and spoil one thing, so the status can only come
    // from that. "AAAAA" leaves one character after a group of four, six bits, too few for a byte.
    // The 1028 characters are a multiple of four from the right alphabet, so only their length is
    // wrong. The 101 byte frame is one over the limit of 100.
    const Case cases[] = {
        {"share without a token", {http::verb::post, share_target, R"({"commit":"AA"})", "", json_type}, http::status::unauthorized},
        {"share with the companion's token", {http::verb::post, share_target, R"({"commit":"AA"})", s.companion_token, json_type},
         http::status::unauthorized},
        {"share with a wrong token", {http::verb::post, share_target, R"({"commit":"AA"})", "x" + s.phone_token, json_type},
         http::status::unauthorized},
        {"share without a phone", {http::verb::post, "/api/relay/share?session=" + s.id, R"({"commit":"AA"})", s.phone_token, json_type},
         http::status::bad_request},
        {"share from a phone that is no id",
         {http::verb::post, "/api/relay/share?session=" + s.id + "&phone=a%20b", R"({"commit":"AA"})", s.phone_token, json_type},
         http::status::bad_request},
        {"two messages at once", {http::verb::post, share_target, R"({"commit":"AA","offer":"AA"})", s.phone_token, json_type},
         http::status::bad_request},
        {"a message of no known kind", {http::verb::post, share_target, R"({"frame":"AA"})", s.phone_token, json_type},
         http::status::bad_request},
        {"a message that is not base64url", {http::verb::post, share_target, R"({"sealed":"AA+/"})", s.phone_token, json_type},
         http::status::bad_request},
        {"a message with padding", {http::verb::post, share_target, R"({"sealed":"AA=="})", s.phone_token, json_type},
         http::status::bad_request},
        {"a message of a length no bytes encode to", {http::verb::post, share_target, R"({"sealed":"AAAAA"})", s.phone_token, json_type},
         http::status::bad_request},
        {"a message too long", {http::verb::post, share_target, json{{"sealed", std::string(1028, 'A')}}.dump(), s.phone_token, json_type},
         http::status::bad_request},
        {"a share not declared as JSON", {http::verb::post, share_target, R"({"commit":"AA"})", s.phone_token, "text/plain"},
         http::status::unsupported_media_type},
        {"a share from another site",
         {http::verb::post, share_target, R"({"commit":"AA"})", s.phone_token, json_type, "https://evil.test"},
         http::status::forbidden},
        {"taking the inbox with the phone's token", {http::verb::get, "/api/relay/share?session=" + s.id, "", s.phone_token},
         http::status::unauthorized},
        {"a frame with the phone's token", {http::verb::put, frame_target, "x", s.phone_token, octets}, http::status::unauthorized},
        {"a frame without a phone", {http::verb::put, "/api/relay/frame?session=" + s.id, "x", s.companion_token, octets},
         http::status::bad_request},
        {"a frame not declared as bytes", {http::verb::put, frame_target, "x", s.companion_token, json_type},
         http::status::unsupported_media_type},
        {"a frame from another site", {http::verb::put, frame_target, "x", s.companion_token, octets, "https://evil.test"},
         http::status::forbidden},
        {"a frame too large", {http::verb::put, frame_target, std::string(101, 'x'), s.companion_token, octets},
         http::status::payload_too_large},
        {"a fetch with the companion's token", {http::verb::get, frame_target, "", s.companion_token}, http::status::unauthorized},
        {"a fetch after no number", {http::verb::get, frame_target + "&after=-1", "", s.phone_token}, http::status::bad_request},
        {"a fetch after text", {http::verb::get, frame_target + "&after=x", "", s.phone_token}, http::status::bad_request},
        {"a fetch of a phone that is no id", {http::verb::get, "/api/relay/frame?session=" + s.id + "&phone=", "", s.phone_token},
         http::status::bad_request},
        {"deleting the inbox", {http::verb::delete_, share_target, "", s.companion_token}, http::status::method_not_allowed},
        {"posting a frame", {http::verb::post, frame_target, "{}", s.companion_token, json_type}, http::status::method_not_allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = send(c.call);
        EXPECT_EQ(r.response.result(), c.status);
        // A refusal must also have no effect on others: it keeps no request open, ends no poll and
        // wakes no fetch.
        EXPECT_FALSE(r.hold);
        EXPECT_FALSE(r.wake);
        EXPECT_FALSE(r.frame);
    }
    // None of them left anything behind.
    EXPECT_EQ(slides.size(), 0u);
    EXPECT_EQ(slides.total(), 0u);
}

TEST_F(SlideRoutes, TheInboxThePhonesAndTheRelayHaveTheirLimits) {
    const auto s = create();
    // Fills the inbox to its limit of eight, so the next message is the first one too many.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(share(s, "p1", {{"commit", "AA"}}).response.result(), http::status::accepted);
    const auto full = share(s, "p1", {{"commit", "AA"}});
    EXPECT_EQ(full.response.result(), http::status::too_many_requests);
    EXPECT_FALSE(std::string(full.response[http::field::retry_after]).empty());
    // Nothing was added, so there is nothing to tell the companion.
    EXPECT_FALSE(full.wake);
    // Taking the inbox is what makes room again; the clock has not moved.
    take(s);
    EXPECT_EQ(share(s, "p1", {{"commit", "AA"}}).response.result(), http::status::accepted);

    // Four phones; a fifth is refused, while the four go on.
    for (const char* phone : {"a", "b", "c", "d"}) ASSERT_EQ(put(s, phone, "1234567890").response.result(), http::status::ok);
    EXPECT_EQ(put(s, "e", "1").response.result(), http::status::too_many_requests);
    // d has a slot already, so this replaces its message and needs no new place. The total is then
    // 3 * 10 + 5 = 35 bytes.
    EXPECT_EQ(put(s, "d", "12345").response.result(), http::status::ok);
    EXPECT_EQ(slides.total(), 35u);

    // The relay keeps 250 bytes in all: a replaced message counts once.
    const auto other = create();
    ASSERT_EQ(put(other, "p", std::string(100, 'x')).response.result(), http::status::ok);
    ASSERT_EQ(put(other, "q", std::string(100, 'x')).response.result(), http::status::ok);
    // With p and q the relay holds 35 + 200 = 235 bytes. Replacing p gives 235 - 100 + 100, still
    // 235; adding the new bytes before dropping the old would give 335 and a refusal.
    EXPECT_EQ(put(other, "p", std::string(100, 'y')).response.result(), http::status::ok);
    // 235 + 16 = 251, one byte over the 250. The 15 bytes tried further down make exactly 250 and
    // are accepted, so the limit itself may be reached.
    const auto refused = put(other, "r", std::string(16, 'x'));
    EXPECT_EQ(refused.response.result(), http::status::insufficient_storage);
    EXPECT_EQ(body_of(refused), (json{{"error", "The relay keeps too many slides now"}}));
    EXPECT_FALSE(std::string(refused.response[http::field::retry_after]).empty());
    // The client is told only that the relay is full; the number goes to the log line.
    ASSERT_TRUE(refused.log);
    EXPECT_NE(refused.log->find("250 bytes of slides"), std::string::npos);
    EXPECT_FALSE(refused.frame);
    EXPECT_EQ(put(other, "r", std::string(15, 'x')).response.result(), http::status::ok);
    EXPECT_EQ(slides.total(), 250u);
}

TEST_F(SlideRoutes, WhatASessionKeepsEndsWithIt) {
    const auto s = create();
    ASSERT_TRUE(poll(s).hold);  // polled: the session lives its whole time
    ASSERT_EQ(put(s, "p", std::string(100, 'x')).response.result(), http::status::ok);
    ASSERT_EQ(share(s, "p", {{"commit", "AA"}}).response.result(), http::status::accepted);
    const auto waiting = fetch(s, "p", 1);
    ASSERT_TRUE(waiting.hold);

    // The session was made at the old value of now, so this is exactly the millisecond it ends.
    // That moment already counts as ended.
    now += limits.session_ttl_ms;
    // The hold was given while the session lived. Finishing it checks the session again, so the
    // answer is a refusal and not the empty reply of a wait that ran out.
    EXPECT_EQ(handler.finish_poll(*waiting.hold, false, now).response.result(), http::status::unauthorized);
    EXPECT_EQ(fetch(s, "p", 0).response.result(), http::status::unauthorized);
    EXPECT_EQ(take(s).response.result(), http::status::unauthorized);
    // Its bytes count no more: a newcomer may have them all.
    const auto next = create();
    ASSERT_EQ(put(next, "p", std::string(100, 'x')).response.result(), http::status::ok);
    // If the ended session's 100 bytes still counted, this would come to 300 and be refused. No
    // sweep has been called by the test up to here.
    ASSERT_EQ(put(next, "q", std::string(100, 'x')).response.result(), http::status::ok);
    EXPECT_EQ(slides.total(), 200u);
    slides.sweep(now);
    // Two slots are in use but the size is 1: it counts sessions, and only the new one is left.
    EXPECT_EQ(slides.size(), 1u);
}

TEST_F(SlideRoutes, ASessionThatNeverSharesKeepsNothingHere) {
    const auto s = create();
    const auto held = poll(s);
    ASSERT_TRUE(held.hold);
    // An ordinary command and a status request, the traffic of a session without slides. Their
    // replies are not looked at; what matters is what they leave behind.
    send({http::verb::post, "/api/relay/command?session=" + s.id, R"({"action":"next"})", s.phone_token, "application/json"});
    send({http::verb::get, "/api/relay/status?session=" + s.id + "&phone=p", "", s.phone_token});
    // Compared as text, so an extra share key would be noticed even if it were false.
    EXPECT_EQ(handler.finish_poll(*held.hold, false, now).response.body(),
              R"({"command":"next","expiresAt":)" + std::to_string(held.hold->expires_at) + "}");
    // Asking for an inbox that was never used must not create one, which the size of 0 after it
    // confirms.
    EXPECT_EQ(body_of(take(s)), (json{{"messages", json::array()}}));
    EXPECT_EQ(slides.size(), 0u);
}

// The choice is made from the method and target alone, with no session looked up: the rows use
// made-up sessions or none.
TEST(SlideBodies, OnlyAFramePutTakesALargeBody) {
    struct Case {
        http::verb method;
        std::string target;
        bool large;
    };
    // The query is left out of the comparison and the rest must match as a whole: neither a longer
    // name, frames, nor a path that merely ends in the right words will do.
    const Case cases[] = {
        {http::verb::put, "/api/relay/frame?session=s&phone=p", true},
        {http::verb::put, "/api/relay/frame", true},
        {http::verb::get, "/api/relay/frame?session=s", false},
        {http::verb::post, "/api/relay/frame", false},
        {http::verb::put, "/api/relay/frames", false},
        {http::verb::put, "/api/relay/share", false},
        {http::verb::put, "/other/api/relay/frame", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(takes_frame_body(Request{c.method, c.target, 11}), c.large);
    }
}

}  // namespace
}  // namespace relay
