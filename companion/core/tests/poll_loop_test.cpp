// The poll loop under simulated time: its events, its delays and how it ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <functional>
#include <system_error>

#include "support/keyboard_recording.hpp"
#include "core/early_session.hpp"
#include "core/keyboard.hpp"
#include "core/poll_loop.hpp"
#include "support/recording_app.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;
using testing::EmittedEvent;
using testing::RecordingApp;
using testing::relay_status;
using Posted = keyboard::RecordingBackend::Posted;

// Drives poll_session, start_session and EarlySession with a simulated clock, a scripted relay and
// a recording keyboard, then compares status events, sleeps, polls and key events with exact
// expectations. A sleep returns at once and moves the clock, which the loop reads again when it
// checks the expiry. Hooks on a sleep or a poll let a test replace the session or shift the time
// at that very point. Spawned tasks wait in a queue, so a test must finish its script before it
// calls run_tasks(). The last test alone uses the real thread runtime.
constexpr std::uint64_t start_ms = 1'700'000'000'000;
const std::string permission_text(keyboard::permission_text);

// Tasks run when the test says so; sleeping moves a simulated clock.
class FakeRuntime final : public Runtime {
public:
    // Only queues the task. The refusal throws before anything is stored, so a failed spawn leaves
    // the queue as it was.
    void spawn(std::function<void()> task) override {
        if (refuse_tasks) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        tasks.push_back(std::move(task));
    }
    // Returns at once. The hook runs after the clock has moved, so a time that it sets replaces
    // the slept-to time and is what the loop reads next.
    void sleep_for(std::chrono::milliseconds delay) override {
        sleeps.push_back(delay);
        now += static_cast<std::uint64_t>(delay.count());
        if (on_sleep) {
            on_sleep(sleeps.size());
        }
    }
    std::uint64_t now_ms() override { return now; }

    // Takes the queue out before running it: a task that spawns another would otherwise change the
    // vector during the iteration. Such a new task waits for the next call.
    void run_tasks() {
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& task : pending) {
            task();
        }
    }

    std::uint64_t now = start_ms;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::function<void()>> tasks;
    std::function<void(std::size_t)> on_sleep;  // called with the number of sleeps so far
    bool refuse_tasks = false;                     // spawn throws, as std::thread does without resources
};

// Replies from a script, one per poll.
class ScriptedRelay final : public RelayClient {
public:
    std::expected<CloudSession, std::string> create_session() override {
        ++creates;
        return create_reply;
    }
    // The session is noted and the hook runs before the reply is chosen, so a hook can replace the
    // session while the poll is still under way. A poll past the end of the script fails the test
    // and returns an error, because taking the front of an empty deque is undefined.
    std::expected<PollResult, std::string> poll(const CloudSession& session) override {
        polled_sessions.push_back(session.sessionId);
        if (on_poll) {
            on_poll(polled_sessions.size());
        }
        if (replies.empty()) {
            ADD_FAILURE() << "poll beyond the script";
            return std::unexpected("poll beyond the script");
        }
        auto reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    }

    // An error until a test scripts a session, so an unplanned creation cannot pass for a success.
    std::expected<CloudSession, std::string> create_reply = std::unexpected("no session scripted");
    std::deque<std::expected<PollResult, std::string>> replies;
    std::function<void(std::size_t)> on_poll;  // called with the number of polls so far
    std::vector<std::string> polled_sessions;
    int creates = 0;
};

// A valid reply without a command: the empty action means no key stroke and no command event.
PollResult nothing_until(std::uint64_t expires_at) {
    return {std::nullopt, expires_at};
}

PollResult command(std::string action, std::uint64_t expires_at) {
    return {std::move(action), expires_at};
}

std::unexpected<std::string> failure(std::string text) {
    return std::unexpected(std::move(text));
}

const EmittedEvent connected = relay_status("connected", "Cloud remote is ready");
const EmittedEvent expired = relay_status("expired", "Session expired");

class PollLoop : public ::testing::Test {
protected:
    // Runs the task of the current session, whose expiry is `expires_at`.
    void run(std::uint64_t expires_at) {
        // Must equal the generation passed to poll_session below, or the task would count as
        // replaced from the start. Setting it on each run also undoes the increments that hooks
        // made in an earlier case.
        state->generation = 7;
        poll_session(app, relay, state, 7, CloudSession{"sid", "CODE", "token", expires_at, "https://r/x"}, runtime,
                     keys);
    }

    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<ScriptedRelay> relay = std::make_shared<ScriptedRelay>();
    std::shared_ptr<RelayState> state = std::make_shared<RelayState>();
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
    std::shared_ptr<keyboard::RecordingBackend> keyboard = std::make_shared<keyboard::RecordingBackend>();
    std::shared_ptr<const Keyboard> keys = std::make_shared<Keyboard>(keyboard);
};

TEST_F(PollLoop, HealthySessionPostsEachCommandAndEndsAtItsExpiry) {
    const std::uint64_t far = start_ms + 3'600'000;
    // Four replies for three polls: the expiry is checked before each poll, so the last reply
    // stays unused. The replies' own expiry is an hour away, which leaves the session's expiry to
    // end the loop.
    relay->replies = {nothing_until(far), command("next", far), command("blank", far), nothing_until(far)};
    run(start_ms + 1'050);  // polls at +0, +350 and +700; the check at +1050 finds it expired
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, relay_status("command", "Next slide received"),
                                                        relay_status("command", "Black screen received"), expired}));
    EXPECT_EQ(runtime->sleeps, (std::vector{350ms, 350ms, 350ms}));
    EXPECT_EQ(relay->polled_sessions, (std::vector<std::string>{"sid", "sid", "sid"}));
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{124, true}, {124, false}, {11, true}, {11, false}}));
    EXPECT_EQ(app->payloads().front(), R"({"status":"connected","message":"Cloud remote is ready"})");
}

// The delay is 400 ms times the number of failures in a row, capped at 4000 ms: the third failure
// waits 1200 ms, the tenth and eleventh 4000 ms each. The valid reply brings back the usual 350
// ms.
TEST_F(PollLoop, FailuresLengthenTheDelayUpToFourSecondsAndAValidReplyResetsIt) {
    const std::uint64_t far = start_ms + 3'600'000;
    for (int i = 0; i < 11; ++i) {
        relay->replies.push_back(failure("Cloud returned 503 Service Unavailable"));
    }
    relay->replies.push_back(nothing_until(far));
    // The eleven delays add up to 26000 ms; the check after the 350 ms sleep finds the session expired.
    run(start_ms + 26'000 + 350);

    std::vector<EmittedEvent> expected{connected};
    for (int i = 0; i < 11; ++i) {
        expected.push_back(relay_status("reconnecting", "Cloud returned 503 Service Unavailable"));
    }
    expected.push_back(expired);
    EXPECT_EQ(app->events(), expected);
    EXPECT_EQ(runtime->sleeps, (std::vector{400ms, 800ms, 1200ms, 1600ms, 2000ms, 2400ms, 2800ms, 3200ms, 3600ms,
                                            4000ms, 4000ms, 350ms}));
}

// A 404 is no sign that the session is gone; it lengthens the delay like other failures. The three
// delays of 400, 800 and 1200 ms reach the expiry at +2400 exactly.
TEST_F(PollLoop, NotFoundIsRetriedUntilTheSessionExpires) {
    for (int i = 0; i < 3; ++i) {
        relay->replies.push_back(failure("Cloud returned 404 Not Found"));
    }
    run(start_ms + 2'400);  // polls at +0, +400, +1200; at +2400 it has expired
    const auto reconnecting = relay_status("reconnecting", "Cloud returned 404 Not Found");
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, reconnecting, reconnecting, reconnecting, expired}));
    EXPECT_EQ(runtime->sleeps, (std::vector{400ms, 800ms, 1200ms}));
}

// A session has expired once the clock reaches its expiry, so equality counts, and so does an
// expiry of 0. "connected" is still sent, as it comes before the first check.
TEST_F(PollLoop, ExpiredBeforeTheFirstPollSendsNoPoll) {
    for (const std::uint64_t expires_at : {start_ms, start_ms - 1, std::uint64_t{0}}) {
        SCOPED_TRACE(expires_at);
        // Only the app is new in each round. Polls and sleeps would pile up in the shared relay
        // and runtime, so one made in any round would show.
        app = std::make_shared<RecordingApp>();
        run(expires_at);
        EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, expired}));
        EXPECT_TRUE(relay->polled_sessions.empty());
        EXPECT_TRUE(runtime->sleeps.empty());
    }
}

// The expiry in a reply counts as well as the session's, but only after the reply's command has
// been carried out. The loop then ends without a last delay, so the clock stays at start_ms for
// the second round.
TEST_F(PollLoop, AReplyThatHasExpiredEndsTheLoopAfterItsCommandWithoutSleeping) {
    const std::vector<std::uint64_t> reply_expiries = {start_ms, start_ms - 1};
    for (const auto reply_expiry : reply_expiries) {
        SCOPED_TRACE(reply_expiry);
        app = std::make_shared<RecordingApp>();
        keyboard->clear();
        relay->replies = {command("previous", reply_expiry)};
        run(start_ms + 3'600'000);
        EXPECT_EQ(app->events(),
                  (std::vector<EmittedEvent>{connected, relay_status("command", "Previous slide received"), expired}));
        EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{123, true}, {123, false}}));
        EXPECT_TRUE(runtime->sleeps.empty());
    }
}

// The earlier of the two expiries holds. The reply offers another hour, but after one 350 ms sleep
// the clock is past the session's +100, so there is no second poll.
TEST_F(PollLoop, ALaterReplyExpiryDoesNotOutliveTheSession) {
    relay->replies = {nothing_until(start_ms + 3'600'000)};
    run(start_ms + 100);
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, expired}));
    EXPECT_EQ(relay->polled_sessions.size(), 1U);
}

// A refused stroke is reported under "permission" whatever its cause, and is no poll failure: the
// next poll comes after 350 ms, not after the longer retry delay.
TEST_F(PollLoop, RefusedKeyStrokesAreReportedAndPollingGoesOn) {
    struct Case {
        std::string name;
        bool access;
        std::string command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no keyboard access", false, "next", permission_text},
        {"unknown command", true, "black", "Unknown command"},
        {"empty command", true, "", "Unknown command"},
    };
    const std::uint64_t far = start_ms + 3'600'000;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        app = std::make_shared<RecordingApp>();
        // A new runtime sets the clock back to start_ms. With the old one, at +700 after the first
        // case, the next session would already have expired.
        runtime = std::make_shared<FakeRuntime>();
        keyboard->clear();
        keyboard->set_access(test.access);
        relay->replies = {command(test.command, far), nothing_until(far)};
        run(start_ms + 700);
        EXPECT_EQ(app->events(),
                  (std::vector<EmittedEvent>{connected, relay_status("permission", test.message), expired}));
        EXPECT_EQ(runtime->sleeps, (std::vector{350ms, 350ms}));
        EXPECT_TRUE(keyboard->posted().empty());
    }
}

// The key-down was delivered before the key-up failed, so one event stays posted. The keyboard's
// own text reaches the app unchanged, and the loop goes on to its normal sleep and expiry.
TEST_F(PollLoop, AKeyboardFailureIsReportedWithItsOwnText) {
    keyboard->fail_event_at(1);  // the key-up event
    relay->replies = {command("end", start_ms + 3'600'000)};
    run(start_ms + 350);
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected,
                                                        relay_status("permission", "Could not create keyboard event"),
                                                        expired}));
    EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{119, true}}));
}

// Records what the poll task tells the session's share, with the key events
// posted by then.
class RecordingShare final : public SessionShare {
public:
    explicit RecordingShare(std::shared_ptr<keyboard::RecordingBackend> keys) : keys_(std::move(keys)) {}
    void inbox_waiting() override { calls.push_back("inbox"); }
    // Noting the number of posted events shows when the call comes: 2 after the first stroke means
    // that key-down and key-up were both posted by then.
    void key_sent() override { calls.push_back("key after " + std::to_string(keys_->posted().size()) + " events"); }
    void end() override { calls.push_back("end"); }
    std::vector<std::string> calls;

private:
    std::shared_ptr<keyboard::RecordingBackend> keys_;
};

PollResult with_share(PollResult result) {
    result.share = true;
    return result;
}

TEST_F(PollLoop, TheSessionsShareHearsOfItsInboxItsKeyStrokesAndItsEnd) {
    auto share = std::make_shared<RecordingShare>(keyboard);
    std::vector<std::string> made_for;
    // The factory is called with the session being polled; made_for shows below that it is called
    // once for the session, not once per poll.
    state->share_slides([&](const CloudSession& session) {
        made_for.push_back(session.sessionId);
        return share;
    });
    const std::uint64_t far = start_ms + 3'600'000;
    // Events count from 0: the "next" stroke uses 0 and 1, so 2 is the key-down of "end". That
    // stroke fails, and the share must not hear of it.
    keyboard->fail_event_at(2);  // the second stroke's key-down
    relay->replies = {with_share(nothing_until(far)), command("next", far), with_share(command("end", far)),
                      failure("Cloud returned 503 Service Unavailable"), nothing_until(far)};
    // The expiry equals the sum of all five sleeps: three of 350 ms, 400 ms after the failed poll
    // and a last 350 ms, 1800 ms together. The check after the fifth sleep ends the loop.
    run(start_ms + 350 * 3 + 400 + 350);
    EXPECT_EQ(made_for, (std::vector<std::string>{"sid"}));
    // The third reply carries both a share mark and a command: its "inbox" is passed on although
    // its stroke fails. The failed poll adds nothing here.
    EXPECT_EQ(share->calls, (std::vector<std::string>{"inbox", "key after 2 events", "inbox", "end"}));
    // Nothing else of the loop changes.
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, relay_status("command", "Next slide received"),
                                                        relay_status("permission", "Could not create keyboard event"),
                                                        relay_status("reconnecting", "Cloud returned 503 Service Unavailable"),
                                                        expired}));
    EXPECT_EQ(runtime->sleeps, (std::vector{350ms, 350ms, 350ms, 400ms, 350ms}));
}

// The share is told of the end also when the loop stops because a newer session took over, a way
// out that sends the app no event.
TEST_F(PollLoop, AReplacedSessionsShareEndsToo) {
    auto share = std::make_shared<RecordingShare>(keyboard);
    state->share_slides([&](const CloudSession&) { return share; });
    relay->replies = {nothing_until(start_ms + 3'600'000)};
    runtime->on_sleep = [this](std::size_t) { state->generation.fetch_add(1); };
    run(start_ms + 3'600'000);
    EXPECT_EQ(share->calls, (std::vector<std::string>{"end"}));
}

// A replaced task must not send "expired": the app would take it for the newer session's state.
// The replacement is noticed only after the sleep, since the sleep is not interrupted.
TEST_F(PollLoop, AReplacedSessionEndsSilentlyAfterItsSleep) {
    relay->replies = {nothing_until(start_ms + 3'600'000)};
    runtime->on_sleep = [this](std::size_t) { state->generation.fetch_add(1); };
    run(start_ms + 3'600'000);
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected}));
    EXPECT_EQ(relay->polled_sessions.size(), 1U);
    EXPECT_EQ(runtime->sleeps, (std::vector{350ms}));
}

TEST_F(PollLoop, APollUnderWayWhenReplacedIsHandledThenTheTaskEnds) {
    struct Case {
        std::string name;
        std::expected<PollResult, std::string> reply;
        EmittedEvent event;
        std::chrono::milliseconds sleep;
        std::vector<Posted> posted;
    };
    const std::vector<Case> cases = {
        {"with a command", command("start", start_ms + 3'600'000), relay_status("command", "Start received"), 350ms,
         {{115, true}, {115, false}}},
        {"failed", failure("error decoding response body"),
         relay_status("reconnecting", "error decoding response body"), 400ms, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        app = std::make_shared<RecordingApp>();
        runtime = std::make_shared<FakeRuntime>();
        relay = std::make_shared<ScriptedRelay>();
        keyboard->clear();
        relay->replies = {test.reply};
        // The generation changes while the poll is under way. The reply is handled all the same,
        // with its key stroke or its "reconnecting" event, and the task ends at the check after
        // the delay.
        relay->on_poll = [this](std::size_t) { state->generation.fetch_add(1); };
        run(start_ms + 3'600'000);
        EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, test.event}));
        EXPECT_EQ(runtime->sleeps, (std::vector{test.sleep}));
        EXPECT_EQ(keyboard->posted(), test.posted);
    }
}

TEST_F(PollLoop, FollowsTheWallClockEvenWhenItJumps) {
    const std::uint64_t expiry = start_ms + 10'000;
    // The replies expire 1 ms after the session, so the session's own expiry decides when the loop
    // ends.
    relay->replies = {nothing_until(expiry + 1), nothing_until(expiry + 1), nothing_until(expiry + 1)};
    // After the first sleep the clock stands at start_ms - 59,650, far before the expiry, so a
    // second poll follows. The second sleep ends 1 ms before the expiry and allows a third. The
    // third sleep ends 10 seconds past it.
    runtime->on_sleep = [this](std::size_t sleeps) {
        if (sleeps == 1) {
            runtime->now -= 60'000;  // set back: the loop keeps going
        } else if (sleeps == 2) {
            runtime->now = start_ms + 9'999;
        } else {
            runtime->now = start_ms + 20'000;  // set forward past the expiry
        }
    };
    run(expiry);
    EXPECT_EQ(relay->polled_sessions.size(), 3U);
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, expired}));
}

// Once the fixture's own pointers are reset, the weak ones expire only if the finished task kept
// no copy. The state must likewise be back to the fixture's single owner.
TEST_F(PollLoop, ReleasesWhatItHeldWhenItEnds) {
    std::weak_ptr<AppHandle> held_app = app;
    std::weak_ptr<RelayClient> held_client = relay;
    run(start_ms);
    app.reset();
    relay.reset();
    EXPECT_TRUE(held_app.expired());
    EXPECT_TRUE(held_client.expired());
    EXPECT_EQ(state.use_count(), 1);
}

class StartSession : public PollLoop {};

TEST_F(StartSession, MakesTheNewSessionCurrentAndStartsItsTask) {
    // The session expires at the current time, so its task ends at the first check and needs no
    // scripted reply.
    relay->create_reply = CloudSession{"sid", "CODE", "secret-token", start_ms, "https://r/x"};
    const auto view = start_session(app, state, runtime, keys, relay);
    ASSERT_TRUE(view.has_value());
    // The view given to the page holds the code, the address and the expiry, but neither the token
    // nor the session id.
    EXPECT_EQ(to_json(*view), R"({"code":"CODE","remoteUrl":"https://r/x","expiresAt":1700000000000})");
    EXPECT_EQ(state->generation.load(), 1U);
    ASSERT_EQ(runtime->tasks.size(), 1U);
    EXPECT_TRUE(app->events().empty());  // start_session sends no event of its own
    ASSERT_TRUE(state->current().has_value());
    EXPECT_EQ(to_json(*state->current()), to_json(*view));
    runtime->run_tasks();
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, expired}));
    EXPECT_FALSE(state->current().has_value());  // an expired session is no longer shown
}

// A failed creation must not raise the generation, or the running task would see itself as
// replaced and stop. The task is run afterwards to show that it still polls and posts.
TEST_F(StartSession, AFailedStartLeavesTheRunningSessionAlone) {
    relay->create_reply = CloudSession{"first", "ONE", "t", start_ms + 3'600'000, "u1"};
    ASSERT_TRUE(start_session(app, state, runtime, keys, relay).has_value());
    relay->create_reply = std::unexpected("Cloud session failed (503 Service Unavailable)");
    const auto failed = start_session(app, state, runtime, keys, relay);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Cloud session failed (503 Service Unavailable)");
    EXPECT_EQ(state->generation.load(), 1U);
    EXPECT_EQ(runtime->tasks.size(), 1U);

    relay->replies = {command("next", start_ms + 3'600'000)};
    // Moves the clock to the expiry after the first poll, so a script of one reply is enough.
    runtime->on_sleep = [this](std::size_t) { runtime->now = start_ms + 3'600'000; };
    runtime->run_tasks();
    EXPECT_EQ(app->events(),
              (std::vector<EmittedEvent>{connected, relay_status("command", "Next slide received"), expired}));
}

// Here the relay does create the second session, but its task cannot be spawned. The exception
// becomes an error result, and neither the generation nor the current session may have changed by
// then; otherwise the first session would stop with nothing to take its place.
TEST_F(StartSession, ATaskThatCannotStartFailsTheCallAndLeavesTheRunningSessionAlone) {
    relay->create_reply = CloudSession{"first", "ONE", "t", start_ms + 3'600'000, "u1"};
    ASSERT_TRUE(start_session(app, state, runtime, keys, relay).has_value());
    relay->create_reply = CloudSession{"second", "TWO", "t2", start_ms + 3'600'000, "u2"};
    runtime->refuse_tasks = true;
    const auto failed = start_session(app, state, runtime, keys, relay);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Could not start the session's poll task: ")) << failed.error();
    EXPECT_EQ(state->generation.load(), 1U);
    EXPECT_EQ(state->current()->code, "ONE");

    relay->replies = {command("next", start_ms + 3'600'000)};
    runtime->on_sleep = [this](std::size_t) { runtime->now = start_ms + 3'600'000; };
    runtime->run_tasks();
    EXPECT_EQ(relay->polled_sessions, (std::vector<std::string>{"first"}));
    EXPECT_EQ(app->events(),
              (std::vector<EmittedEvent>{connected, relay_status("command", "Next slide received"), expired}));
}

class EarlyStart : public PollLoop {};

// run_tasks() is called twice: first for the creation that begin() queued, then for the poll task
// that start_session() queued. The call passes no client, so polling has to use the one that came
// with the early session.
TEST_F(EarlyStart, TheFirstStartSessionTakesTheSessionCreatedAheadAndPollsItOnTheSameClient) {
    const std::uint64_t far = start_ms + 3'600'000;
    relay->create_reply = CloudSession{"early", "EARLY", "t", far, "https://r/early"};
    state->set_early(EarlySession::begin(runtime, relay));
    runtime->run_tasks();
    EXPECT_EQ(relay->creates, 1);

    runtime->now = start_ms + 2'000;  // the page asks two seconds later
    const auto view = start_session(app, state, runtime, keys);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ(view->code, "EARLY");
    // Still one creation: the call used the waiting session instead of asking the relay for
    // another.
    EXPECT_EQ(relay->creates, 1);
    EXPECT_EQ(state->generation.load(), 1U);
    EXPECT_EQ(state->current()->code, "EARLY");
    // The early session has been taken out of the state, so a later start cannot get the same one
    // again.
    EXPECT_EQ(state->take_early(), nullptr);

    relay->replies = {command("next", far)};
    runtime->on_sleep = [this, far](std::size_t) { runtime->now = far; };
    runtime->run_tasks();
    EXPECT_EQ(relay->polled_sessions, (std::vector<std::string>{"early"}));
    EXPECT_EQ(app->events(),
              (std::vector<EmittedEvent>{connected, relay_status("command", "Next slide received"), expired}));
}

// Taking hands over the session together with the client that created it. A second take gives an
// empty result, so two callers cannot both poll one session.
TEST_F(EarlyStart, IsTakenOnce) {
    relay->create_reply = CloudSession{"early", "EARLY", "t", start_ms + 3'600'000, "u"};
    auto early = EarlySession::begin(runtime, relay);
    runtime->run_tasks();
    auto first = early->take(*runtime);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->session.has_value());
    EXPECT_EQ(first->session->sessionId, "early");
    EXPECT_EQ(first->client, relay);
    EXPECT_FALSE(early->take(*runtime).has_value());
}

// The limit itself is still accepted, as the next test shows; one millisecond more is refused,
// although the session would be valid for an hour.
TEST_F(EarlyStart, ASessionOlderThanTheLimitIsLeftUnused) {
    relay->create_reply = CloudSession{"early", "EARLY", "t", start_ms + 3'600'000, "u"};
    auto early = EarlySession::begin(runtime, relay);
    runtime->run_tasks();
    runtime->now = start_ms + EarlySession::max_age_ms + 1;
    EXPECT_FALSE(early->take(*runtime).has_value());
}

TEST_F(EarlyStart, ASessionJustWithinTheLimitIsTaken) {
    relay->create_reply = CloudSession{"early", "EARLY", "t", start_ms + 3'600'000, "u"};
    auto early = EarlySession::begin(runtime, relay);
    runtime->run_tasks();
    runtime->now = start_ms + EarlySession::max_age_ms;
    EXPECT_TRUE(early->take(*runtime).has_value());
}

// The result is empty rather than an error, so the caller cannot mistake an old failure for the
// outcome of its own request.
TEST_F(EarlyStart, AFailureThatCameBeforeTheCallIsNotPassedOn) {
    relay->create_reply = std::unexpected("error sending request for url (https://r/api/relay/sessions)");
    auto early = EarlySession::begin(runtime, relay);
    runtime->run_tasks();
    EXPECT_FALSE(early->take(*runtime).has_value());
}

// The creation is still queued when the second thread calls take(). Either order must give the
// same result: take() waits until the creation is done, or finds it finished.
TEST_F(EarlyStart, ACallWhileTheCreationIsUnderWayWaitsForIt) {
    relay->create_reply = CloudSession{"early", "EARLY", "t", start_ms + 3'600'000, "u"};
    auto early = EarlySession::begin(runtime, relay);
    ASSERT_EQ(runtime->tasks.size(), 1U);
    std::optional<EarlySession::Created> taken;
    std::thread page([&] { taken = early->take(*runtime); });
    runtime->run_tasks();  // the creation ends while the call waits, or just before it
    // The join has to come before `taken` is read, because the other thread writes it without a
    // lock.
    page.join();
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->session.has_value());
    EXPECT_EQ(taken->session->sessionId, "early");
    EXPECT_EQ(relay->creates, 1);
}

// begin() lets the spawn's exception through, so its caller must be ready to catch it and go on
// without an early session.
TEST_F(EarlyStart, ATaskThatCannotStartLeavesNoEarlySession) {
    runtime->refuse_tasks = true;
    EXPECT_THROW(EarlySession::begin(runtime, relay), std::system_error);
}

TEST_F(StartSession, TheNewerOfTwoSessionsIsTheOnlyOnePolled) {
    const std::uint64_t far = start_ms + 3'600'000;
    relay->create_reply = CloudSession{"first", "ONE", "t1", far, "u1"};
    ASSERT_TRUE(start_session(app, state, runtime, keys, relay).has_value());
    relay->create_reply = CloudSession{"second", "TWO", "t2", far, "u2"};
    ASSERT_TRUE(start_session(app, state, runtime, keys, relay).has_value());
    EXPECT_EQ(state->generation.load(), 2U);
    ASSERT_EQ(runtime->tasks.size(), 2U);

    // The reply has expired on arrival, so the second task ends after one poll and one scripted
    // reply is enough for both tasks.
    relay->replies = {nothing_until(start_ms)};
    runtime->run_tasks();
    // The first task finds itself stale at once; the second polls until its reply has expired.
    EXPECT_EQ(relay->polled_sessions, (std::vector<std::string>{"second"}));
    // Both tasks send "connected", since that comes before the first check of the generation. Only
    // the current one goes on to send "expired".
    EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{connected, connected, expired}));
}

TEST(ThreadRuntime, RunsTasksOnThreadsOfTheirOwnAndReadsTheWallClock) {
    const auto runtime = thread_runtime();
    const auto wall_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The runtime's time must lie between two readings of the system clock, which would not hold
    // for a clock with another starting point.
    const std::uint64_t before = wall_ms();
    const std::uint64_t now = runtime->now_ms();
    EXPECT_LE(before, now);
    EXPECT_LE(now, wall_ms());

    // Owned by the task too: it is detached and may outlive this test.
    struct Seen {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::thread::id> ran_on;
    };
    auto seen = std::make_shared<Seen>();
    runtime->spawn([seen] {
        std::lock_guard lock(seen->mutex);
        seen->ran_on = std::this_thread::get_id();
        seen->done.notify_all();
    });
    std::unique_lock lock(seen->mutex);
    // The predicate covers a task that finished before the wait began, and the time limit turns a
    // task that never runs into a failure instead of a hang.
    ASSERT_TRUE(seen->done.wait_for(lock, 10s, [&] { return seen->ran_on.has_value(); }));
    EXPECT_NE(*seen->ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace companion
