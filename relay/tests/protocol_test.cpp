// The relay through real sockets: the companion's two requests, the phone's
// requests, held polls, and bad input, over TLS and over plain HTTP.
#include "test_relay.hpp"

#include "logic/secrets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits until the relay holds `n` polls open; the test's own timeout is the deadline.
void wait_for_held_polls(Server& server, std::size_t n) {
    while (server.held_polls() != n) std::this_thread::yield();
}

// Wall-clock milliseconds since the Unix epoch, the scale of the relay's expiresAt. A steady clock
// counts from an arbitrary start and could not be compared with it.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// True when no character falls outside the URL-safe alphabet; "=" padding fails. An empty string
// passes too, so the callers check the length as well.
bool is_base64url(const std::string& s) {
    return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

// The parameter goes to TestRelay as its second argument: true runs the test over TLS, false over
// plain HTTP. Within this namespace the name hides relay::Transport.
class Transport : public ::testing::TestWithParam<bool> {};

TEST_P(Transport, CreatedSessionHasExactlyTheFiveCompanionKeys) {
    TestRelay relay(test_config(0), GetParam());
    Client client(relay);
    const auto before = now_ms();
    const auto res = client.post("/api/relay/sessions", "{}");
    ASSERT_EQ(res.status, 201);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.header("cache-control"), "no-store");

    const auto body = res.json();
    std::set<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.insert(key);
    // Comparing whole sets catches an extra key as well as a missing one. The outer parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(keys, (std::set<std::string>{"sessionId", "code", "companionToken", "expiresAt", "remoteUrl"}));
    for (const auto* key : {"sessionId", "code", "companionToken", "remoteUrl"}) {
        EXPECT_TRUE(body.at(key).is_string()) << key;
    }
    ASSERT_TRUE(body.at("expiresAt").is_number_unsigned());
    // Plain digits on the wire: no fraction, no exponent.
    EXPECT_NE(res.body.find("\"expiresAt\":" + std::to_string(body.at("expiresAt").get<std::uint64_t>())),
              std::string::npos);
    const auto expires = body.at("expiresAt").get<std::uint64_t>();
    // The relay set the expiry somewhere between the two clock readings, so it must lie between
    // each reading plus the lifetime. With readings of 1000 and 1005, it may be 1000 to 1005 plus
    // session_ttl_ms.
    EXPECT_GE(expires, before + StoreLimits{}.session_ttl_ms);
    EXPECT_LE(expires, now_ms() + StoreLimits{}.session_ttl_ms);

    const std::string id = body.at("sessionId");
    const std::string token = body.at("companionToken");
    const std::string code = body.at("code");
    const std::string url = body.at("remoteUrl");
    // Each base64url character carries 6 bits: 128 / 6 is 21.3, so 16 bytes need 22 characters
    // without padding.
    EXPECT_GE(id.size(), 22u);  // 128 bits as base64url
    EXPECT_GE(token.size(), 22u);
    EXPECT_TRUE(is_base64url(id) && is_base64url(token));
    EXPECT_EQ(code.size(), code_length);
    EXPECT_EQ(code.find_first_not_of(code_alphabet), std::string::npos);
    // The phone's token follows "#". Browsers do not send the fragment with a request, so opening
    // the link does not put the token in the request line.
    const std::string prefix = relay.origin() + "/r/" + id + "#";
    // Must stop the test on failure: substr below throws if the URL is shorter than the prefix.
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto phone_token = url.substr(prefix.size());
    EXPECT_GE(phone_token.size(), 22u);
    EXPECT_TRUE(is_base64url(phone_token));
    // The two roles hold different secrets, so the link given to a phone does not contain the
    // companion's token.
    EXPECT_NE(phone_token, token);
}

TEST_P(Transport, PhoneCommandsReachExactlyOnePollEachInOrder) {
    TestRelay relay(test_config(0), GetParam());
    Client companion(relay);
    Client phone(relay);
    const auto s = create_session(companion);

    // With a hold time of 0 a poll on an empty queue is answered at once, with a null command
    // rather than an error status.
    const auto empty = companion.get(s.poll_target(), s.companion_token);
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json(), (json{{"command", nullptr}, {"expiresAt", s.expires_at}}));

    const std::vector<std::string> actions{"next", "previous", "start", "end", "blank", "next"};
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const auto res = phone.post(s.command_target(), json{{"action", actions[i]}}.dump(), s.phone_token);
        ASSERT_EQ(res.status, 202) << actions[i];
        // Sequence numbers start at 1 in a new session: the action at index 0 gets 1, the sixth
        // gets 6.
        EXPECT_EQ(res.json().at("seq"), i + 1);
    }
    auto status = phone.get(s.status_target(), s.phone_token).json();
    // 202 means queued, not taken: six commands are accepted here and delivered is still 0.
    EXPECT_EQ(status.at("delivered"), 0);

    for (const auto& action : actions) {
        const auto res = companion.get(s.poll_target(), s.companion_token);
        ASSERT_EQ(res.status, 200);
        // "next" is in the list at both ends, so a relay that merged equal commands would run out
        // one poll early.
        EXPECT_EQ(res.json(), (json{{"command", action}, {"expiresAt", s.expires_at}}));
    }
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), nullptr);

    status = phone.get(s.status_target(), s.phone_token).json();
    // Six polls took commands 1 to 6. The seventh, which found nothing, must not raise the figure.
    EXPECT_EQ(status.at("delivered"), actions.size());
    EXPECT_EQ(status.at("expiresAt"), s.expires_at);
    ASSERT_TRUE(status.at("companionSeenAt").is_number_unsigned());
    EXPECT_LE(status.at("companionSeenAt").get<std::uint64_t>(), status.at("now").get<std::uint64_t>());
}

TEST_P(Transport, PipelinedRequestsAreAnsweredInOrder) {
    TestRelay relay(test_config(0), GetParam());
    Client client(relay);
    const auto s = create_session(client);
    const std::string poll = "GET " + s.poll_target() + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                             s.companion_token + "\r\n\r\n";
    const std::string body = R"({"action":"start"})";
    // Content-Length has to match the body exactly: it is how the relay finds where this request
    // ends and the GET sent right behind it begins.
    const std::string command = "POST " + s.command_target() + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                s.phone_token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // Sent in one piece, so the relay reads the later requests with the first.
    EXPECT_EQ(client.raw(command + poll + poll).status, 202);
    // The empty string adds no request, so this only reads the next answer. The first poll gets
    // "start" because the command ahead of it was handled first; the second then finds the queue
    // empty.
    EXPECT_EQ(client.raw("").json().at("command"), "start");
    EXPECT_EQ(client.raw("").json().at("command"), nullptr);
}

TEST_P(Transport, ConnectionServesTheNextRequestsAfterItsHeldPollIsWoken) {
    TestRelay relay(test_config(10 * 60 * 1000), GetParam());
    Client phone(relay);
    const auto s = create_session(phone);
    Client companion(relay);
    // Two rounds over the same two connections: the second shows that a connection whose held poll
    // was woken can have another poll held.
    for (const std::string action : {"next", "previous"}) {
        // The task borrows companion and s by reference. A future from std::async waits in its
        // destructor, so the task has ended before those objects go, even if an assertion leaves
        // the test early.
        auto poll = std::async(std::launch::async, [&] { return companion.get(s.poll_target(), s.companion_token); });
        // Until the poll is held, or has failed (the test's own timeout bounds it otherwise).
        while (relay.server().held_polls() != 1 && poll.wait_for(0s) != std::future_status::ready) {
            std::this_thread::yield();
        }
        ASSERT_EQ(phone.post(s.command_target(), json{{"action", action}}.dump(), s.phone_token).status, 202);
        EXPECT_EQ(poll.get().json().at("command"), action);
    }
    // After two woken polls the companion's connection still handles a request of another kind.
    EXPECT_EQ(companion.post("/api/relay/sessions", "{}").status, 201);
}

TEST_P(Transport, AHeldPollStaysHeldWhileTheRelayServesOthers) {
    TestRelay relay(test_config(10 * 60 * 1000), GetParam());
    Client phone(relay);
    const auto s = create_session(phone);
    auto poll = std::async(std::launch::async, [&] {
        // Connects and asks at once, so the relay reads the poll as soon as it accepts the connection.
        Client companion(relay);
        // The future carries the response out, while the connection itself closes when the lambda
        // returns.
        return companion.get(s.poll_target(), s.companion_token);
    });
    while (relay.server().held_polls() != 1 && poll.wait_for(0s) != std::future_status::ready) {
        std::this_thread::yield();
    }
    // Each request makes the relay look at its sockets again; none of that ends the waiting poll.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(phone.get(s.status_target(), s.phone_token).status, 200);
    // Three status requests were served on the other connection, and the poll must still be
    // counted as held.
    EXPECT_EQ(relay.server().held_polls(), 1u);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"end"})", s.phone_token).status, 202);
    EXPECT_EQ(poll.get().json().at("command"), "end");
}

// Runs each TEST_P above twice. The lambda turns the parameter into the suffix of the test's name,
// such as "Tls" for true.
INSTANTIATE_TEST_SUITE_P(TlsAndPlain, Transport, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(Timeouts, AHeldPollOutlastsTheIdleTimeoutWhileAnIdleConnectionIsClosed) {
    // Polls are held for 1000 ms against timeouts of 300 ms, so a held poll wrongly treated as
    // idle would lose its connection long before its answer.
    auto config = test_config(1000);
    config.header_timeout = 300ms;
    config.idle_timeout = 300ms;
    TestRelay relay(config);
    Client client(relay);
    const auto s = create_session(client);
    // Held for the whole hold time, more than three idle timeouts, and answered.
    const auto res = client.get(s.poll_target(), s.companion_token);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json().at("command"), nullptr);
    // Then nothing more is asked: the relay closes the connection after the idle timeout.
    EXPECT_TRUE(client.closed_by_server());
}

// A hold far longer than the test's timeout: a poll that answers proves it was woken.
constexpr std::uint64_t long_hold_ms = 10 * 60 * 1000;

// Member order matters: the clients need a running relay and the session needs a client.
// Destruction runs backwards, so the relay goes last.
struct HeldPolls : ::testing::Test {
    TestRelay relay{test_config(long_hold_ms)};
    Client phone{relay};
    TestSession s = create_session(phone);

    // Sends a poll from its own thread and its own connection, because get() blocks until the
    // answer. The caller must wait for the held count before relying on the poll being in place.
    std::future<TestResponse> poll_in_background() {
        return std::async(std::launch::async, [this] {
            Client companion(relay);
            return companion.get(s.poll_target(), s.companion_token);
        });
    }
};

TEST_F(HeldPolls, WaitingPollIsAnsweredTheMomentACommandArrives) {
    auto poll = poll_in_background();
    wait_for_held_polls(relay.server(), 1);
    // While it waits, the phone sees the computer as present.
    const auto status = phone.get(s.status_target(), s.phone_token).json();
    // A waiting poll counts as presence right now, not at the time it arrived, so both fields of
    // one reply must be equal.
    EXPECT_EQ(status.at("companionSeenAt"), status.at("now"));

    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"blank"})", s.phone_token).status, 202);
    const auto res = poll.get();
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), (json{{"command", "blank"}, {"expiresAt", s.expires_at}}));
    EXPECT_EQ(phone.get(s.status_target(), s.phone_token).json().at("delivered"), 1);
}

// A session keeps one waiting poll. The newcomer takes the place of the older one, which gets a
// null command so that its client is not left hanging.
TEST_F(HeldPolls, NewerPollAnswersTheOlderOneAtOnceWithoutACommand) {
    auto older = poll_in_background();
    wait_for_held_polls(relay.server(), 1);
    auto newer = poll_in_background();
    // Returns long before the ten-minute hold could end, so only the second poll can have caused
    // the answer.
    const auto first = older.get();
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json().at("command"), nullptr);

    // Makes sure the newer poll is in place before the command is sent, so that the command has to
    // wake it instead of being found in the queue.
    wait_for_held_polls(relay.server(), 1);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"next"})", s.phone_token).status, 202);
    EXPECT_EQ(newer.get().json().at("command"), "next");
}

TEST_F(HeldPolls, CommandsOfOtherSessionsDoNotWakeAPoll) {
    auto poll = poll_in_background();
    wait_for_held_polls(relay.server(), 1);
    const auto other = create_session(phone);
    ASSERT_EQ(phone.post(other.command_target(), R"({"action":"end"})", other.phone_token).status, 202);
    // The command was answered after any wake-up it caused: the poll still waits.
    EXPECT_EQ(relay.server().held_polls(), 1u);

    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"start"})", s.phone_token).status, 202);
    EXPECT_EQ(poll.get().json().at("command"), "start");
    Client companion(relay);
    // The other session's command was neither lost nor given to the wrong poll: it stayed queued
    // until that session's own companion asked.
    EXPECT_EQ(companion.get(other.poll_target(), other.companion_token).json().at("command"), "end");
}

TEST_F(HeldPolls, PollOfAClientThatLeftDoesNotTakeTheNextCommand) {
    {
        // The inner block ends this client's life while its poll is held. The request is only sent
        // and its answer never read, since get() would block here.
        Client leaving(relay);
        leaving.send("GET " + s.poll_target() + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                     s.companion_token + "\r\n\r\n");
        wait_for_held_polls(relay.server(), 1);
    }
    // The relay must have noticed the departure before the command is posted. Posted earlier, the
    // command could be handed to a poll whose client can no longer read it.
    wait_for_held_polls(relay.server(), 0);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"previous"})", s.phone_token).status, 202);
    // Nobody has taken the command yet, which shows it was not spent on the departed poll.
    EXPECT_EQ(phone.get(s.status_target(), s.phone_token).json().at("delivered"), 0);
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "previous");
}

// A phone's status request naming the command it waits for ("wait=N").
struct HeldStatus : HeldPolls {
    // Appended with "&", so status_target() must already contain a query string.
    std::string wait_target(std::uint64_t seq) const { return s.status_target() + "&wait=" + std::to_string(seq); }

    // seq is captured by value because this function returns while the task is still running; a
    // reference to the parameter would dangle.
    std::future<TestResponse> status_in_background(std::uint64_t seq) {
        return std::async(std::launch::async, [this, seq] {
            Client watcher(relay);
            return watcher.get(wait_target(seq), s.phone_token);
        });
    }
    // Posts one command from the fixture's phone. A failed ASSERT leaves only this helper, not the
    // test that called it, although the test is still marked as failed.
    void tap(const std::string& action) {
        ASSERT_EQ(phone.post(s.command_target(), json{{"action", action}}.dump(), s.phone_token).status, 202);
    }
};

// Counts the phone side's held requests, both status requests and commands sent with "wait". It
// has no limit of its own: if the count is never reached, it loops until the test run is stopped.
void wait_for_held_phone_requests(Server& server, std::size_t n) {
    while (server.held_phone_requests() != n) std::this_thread::yield();
}

TEST_F(HeldStatus, IsAnsweredWhenItsCommandIsTakenByAWaitingPollAndNotBefore) {
    auto poll = poll_in_background();
    wait_for_held_polls(relay.server(), 1);
    tap("next");   // seq 1, taken at once by the waiting poll
    tap("blank");  // seq 2, queued
    EXPECT_EQ(poll.get().json().at("command"), "next");

    // Two requests wait for the same number on separate connections, so releasing only the first
    // one found would leave the other hanging.
    auto second = status_in_background(2);
    auto also_second = status_in_background(2);
    wait_for_held_phone_requests(relay.server(), 2);
    // A poll that takes command 2 answers both phones waiting for it.
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "blank");
    for (auto* waiting : {&second, &also_second}) {
        const auto res = waiting->get();
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.json().at("delivered"), 2);
        // queued is the highest number accepted so far, not how many commands remain: both have
        // been taken here and it still reads 2.
        EXPECT_EQ(res.json().at("queued"), 2);
    }
    EXPECT_EQ(relay.server().held_phone_requests(), 0u);
}

TEST_F(HeldStatus, WaitsForItsOwnCommandWhileEarlierOnesAreTaken) {
    tap("next");
    tap("previous");
    auto second = status_in_background(2);
    wait_for_held_phone_requests(relay.server(), 1);
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "next");
    // Command 1 was taken: the request for 2 still waits.
    EXPECT_EQ(relay.server().held_phone_requests(), 1u);
    // A wait of zero only asks whether the answer is there. Together with the count above, it
    // shows that taking command 1 did not release the request for 2.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "previous");
    EXPECT_EQ(second.get().json().at("delivered"), 2);
}

// A status request is worth holding only while its number is above delivered and not above queued.
// With both at 1, number 1 is already taken and number 5 was never issued, so neither has anything
// to wait for.
TEST_F(HeldStatus, IsAnsweredAtOnceWhenThereIsNothingToWaitFor) {
    tap("start");
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "start");
    // Taken already (1), never queued (5: say, a relay that restarted and forgot it).
    for (std::uint64_t seq : {1u, 5u}) {
        const auto res = phone.get(wait_target(seq), s.phone_token);
        ASSERT_EQ(res.status, 200) << seq;
        EXPECT_EQ(res.json().at("delivered"), 1) << seq;
        EXPECT_EQ(res.json().at("queued"), 1) << seq;
    }
    // Without "wait" the request is what older pages send, answered at once.
    EXPECT_EQ(phone.get(s.status_target(), s.phone_token).json().at("delivered"), 1);
}

TEST_F(HeldStatus, OfAClientThatLeftIsForgotten) {
    tap("end");
    {
        Client leaving(relay);
        // Written out by hand because get() would wait for an answer, and this client has to leave
        // before there is one.
        leaving.send("GET " + wait_target(1) + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                     s.phone_token + "\r\n\r\n");
        wait_for_held_phone_requests(relay.server(), 1);
    }
    // Reaching 0 shows that the relay drops the waiting request when its connection closes,
    // without the command having been taken.
    wait_for_held_phone_requests(relay.server(), 0);
    // The command is still there for the companion.
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "end");
}

// A phone's command that asks to be answered once it was taken ("wait=1").
TEST_F(HeldStatus, CommandThatWaitsIsAnsweredWhenAWaitingPollTakesIt) {
    auto poll = poll_in_background();
    wait_for_held_polls(relay.server(), 1);
    // On a command "wait=1" is a switch, whereas on a status request the value is the sequence
    // number to wait for. The poll is already held, so it takes the command and the reply can
    // report delivery.
    const auto res = phone.post(s.command_target() + "&wait=1", R"({"action":"next"})", s.phone_token);
    ASSERT_EQ(res.status, 202);
    EXPECT_EQ(res.json(), (json{{"seq", 1}, {"delivered", true}}));
    EXPECT_EQ(poll.get().json().at("command"), "next");
    EXPECT_EQ(relay.server().held_phone_requests(), 0u);
    // Without "wait" a command is answered at once, as older pages expect.
    EXPECT_EQ(phone.post(s.command_target(), R"({"action":"end"})", s.phone_token).json(), (json{{"seq", 2}}));
}

TEST_F(HeldStatus, CommandThatWaitsIsAnsweredWhenALaterPollTakesIt) {
    // The post blocks until the command is taken, so it needs its own thread and connection while
    // the test plays the companion.
    auto command = std::async(std::launch::async, [this] {
        Client other(relay);
        return other.post(s.command_target() + "&wait=1", R"({"action":"blank"})", s.phone_token);
    });
    // Once the request is held its command is in the queue, so the companion's poll below is sure
    // to find it.
    wait_for_held_phone_requests(relay.server(), 1);
    Client companion(relay);
    EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "blank");
    EXPECT_EQ(command.get().json(), (json{{"seq", 1}, {"delivered", true}}));
}

TEST(HeldCommandBound, IsAcceptedAndSaysSoWhenNoComputerTakesIt) {
    // Covers a relay that does not hold polls (0) and one that holds them for 200 ms. No companion
    // is polling, and the phone must get the same answer from both.
    for (const std::uint64_t hold_ms : {0u, 200u}) {
        auto config = test_config(hold_ms);
        config.handler.command_hold_ms = 200;
        TestRelay relay(config);
        Client phone(relay);
        const auto s = create_session(phone);
        const auto res = phone.post(s.command_target() + "&wait=1", R"({"action":"next"})", s.phone_token);
        ASSERT_EQ(res.status, 202) << hold_ms;
        // Running out of time is not an error: the status stays 202, and delivered false tells the
        // phone that the command is accepted but not yet taken.
        EXPECT_EQ(res.json(), (json{{"seq", 1}, {"delivered", false}})) << hold_ms;
        // Still queued for the computer.
        Client companion(relay);
        EXPECT_EQ(companion.get(s.poll_target(), s.companion_token).json().at("command"), "next") << hold_ms;
        // Any other word is refused with 400 instead of being treated as a command without a wait.
        EXPECT_EQ(phone.post(s.command_target() + "&wait=yes", R"({"action":"next"})", s.phone_token).status, 400);
    }
}

TEST(HeldStatusBound, AnswersWithTheUnchangedStatusWhenTheHoldIsOverAndKeepsTheConnection) {
    auto config = test_config(long_hold_ms);
    // Much shorter than the ten-minute poll hold, so an answer within the test's patience shows
    // that status requests follow their own limit.
    config.handler.status_hold_ms = 200;
    TestRelay relay(config);
    Client phone(relay);
    const auto s = create_session(phone);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"next"})", s.phone_token).status, 202);
    const auto res = phone.get(s.status_target() + "&wait=1", s.phone_token);
    ASSERT_EQ(res.status, 200);
    // Command 1 is queued but not taken. The reply is an ordinary status with the old figures,
    // from which the phone can see that it has to ask again.
    EXPECT_EQ(res.json().at("delivered"), 0);
    EXPECT_EQ(res.json().at("queued"), 1);
    EXPECT_EQ(phone.get(s.status_target(), s.phone_token).status, 200);
}

TEST(HeldStatusBound, IsNotHeldByARelayThatAnswersPollsAtOnce) {
    TestRelay relay(test_config(0));
    Client phone(relay);
    const auto s = create_session(phone);
    ASSERT_EQ(phone.post(s.command_target(), R"({"action":"next"})", s.phone_token).status, 202);
    // Command 1 is queued and no companion ever takes it, so the answer has to come without a
    // delivery.
    EXPECT_EQ(phone.get(s.status_target() + "&wait=1", s.phone_token).json().at("delivered"), 0);
}

TEST(HeldStatusBound, RefusesAWaitThatIsNotASequenceNumber) {
    TestRelay relay(test_config(0));
    Client phone(relay);
    const auto s = create_session(phone);
    // Only plain digits that give a number from 1 up are accepted. The list tries nothing, zero, a
    // minus sign, a trailing letter, a plus sign, and a value beyond the 64-bit maximum of
    // 18446744073709551615.
    for (const std::string wait : {"", "0", "-1", "1x", "+1", "99999999999999999999999"}) {
        const auto res = phone.get(s.status_target() + "&wait=" + wait, s.phone_token);
        EXPECT_EQ(res.status, 400) << wait;
        EXPECT_EQ(res.json().at("error"), "Malformed wait") << wait;
    }
    // The wait is well formed here, so the refusal can only come from the token.
    EXPECT_EQ(phone.get(s.status_target() + "&wait=1", "wrong").status, 401);
}

TEST(HeldPoll, AnswersWithoutACommandWhenTheHoldTimeIsOver) {
    TestRelay relay(test_config(200));
    Client client(relay);
    const auto s = create_session(client);
    const auto res = client.get(s.poll_target(), s.companion_token);
    ASSERT_EQ(res.status, 200);
    // The end of the hold looks the same to the companion as an empty queue: status 200 and a null
    // command, so it simply polls again.
    EXPECT_EQ(res.json(), (json{{"command", nullptr}, {"expiresAt", s.expires_at}}));
    // The connection stays usable after a held poll.
    EXPECT_EQ(client.get(s.poll_target(), s.companion_token).status, 200);
}

TEST(HeldPoll, EndsWithTheSessionAndTheSessionIsThenGone) {
    auto config = test_config(long_hold_ms);
    // The session lives 300 ms and the hold lasts ten minutes, so the poll can only be ended by
    // the session's expiry.
    config.store.session_ttl_ms = 300;
    TestRelay relay(config);
    Client client(relay);
    const auto s = create_session(client);
    const auto res = client.get(s.poll_target(), s.companion_token);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), (json{{"command", nullptr}, {"expiresAt", s.expires_at}}));
    // The answer must not come early: by the time it is read, the announced expiry has been
    // reached.
    EXPECT_GE(now_ms(), s.expires_at);

    // Both tokens are refused with 401 once the session has expired, the same status a wrong token
    // gets. The pairing code, which is looked up rather than checked, gives 404.
    EXPECT_EQ(client.get(s.poll_target(), s.companion_token).status, 401);
    EXPECT_EQ(client.get(s.status_target(), s.phone_token).status, 401);
    EXPECT_EQ(client.post("/api/relay/pair", json{{"code", s.code}}.dump()).status, 404);
}

}  // namespace
}  // namespace relay::testing
