// The page's commands against the recording keyboard and a queued runtime.
#include "app/commands.hpp"

#include "fake_app.hpp"
#include "support/keyboard_recording.hpp"
#include "core/keyboard.hpp"
#include "shell/tests/recording_reply.hpp"

#include <gtest/gtest.h>

namespace {

using companion::app::handle_command;
using companion::app::testing::FakeApp;
using companion::keyboard::RecordingBackend;
using shell::testing::RecordingReply;
using Posted = RecordingBackend::Posted;

// Puts handle_command in front of fakes: the application's registry holds the state, the queued
// runtime and a keyboard over the recording backend. Tests then read posted keys from the backend,
// waiting work from app.tasks and the answer from the reply.
struct Commands : ::testing::Test {
    void SetUp() override {
        keyboard = std::make_shared<RecordingBackend>();
        state = std::make_shared<companion::RelayState>();
        app.registry.manage(state);
        // The cast registers the queue as a Runtime, the base type a session starter receives,
        // while the tests keep the QueuedRuntime itself to run its tasks by hand.
        app.registry.manage(std::static_pointer_cast<companion::Runtime>(app.tasks));
        app.registry.manage(std::make_shared<companion::Keyboard>(keyboard));
    }

    // Sends one command and returns its reply, which may still be unanswered. Without `start` it
    // takes the same overload as the product; `taken`, when given, receives whether the command
    // was accepted.
    std::shared_ptr<RecordingReply> call(std::string_view name, std::string_view args,
                                         const companion::app::SessionStarter& start = nullptr,
                                         bool* taken = nullptr) {
        auto reply = std::make_shared<RecordingReply>();
        bool took = start ? handle_command(app, name, args, reply, start) : handle_command(app, name, args, reply);
        if (taken) *taken = took;
        return reply;
    }

    FakeApp app;
    std::shared_ptr<RecordingBackend> keyboard;
    std::shared_ptr<companion::RelayState> state;
};

TEST_F(Commands, PermissionCommandsAnswerTheKeyboardLayersBoolean) {
    struct Case {
        bool access;
        bool request_grants;
        const char* check;
        const char* request;
    };
    // The last row keeps the two commands apart: the check must say false although a request would
    // be granted, so a check that made a request would show up here.
    const Case cases[] = {
        {true, true, "true", "true"},
        {false, false, "false", "false"},
        {false, true, "false", "true"},
    };
    for (const auto& c : cases) {
        keyboard->set_access(c.access);
        keyboard->set_request_grants(c.request_grants);
        EXPECT_EQ(call("keyboard_permission", "{}")->value(), c.check);
        EXPECT_EQ(call("request_keyboard_permission", R"({"ignored":[1,2]})")->value(), c.request);
    }
    // Neither checking nor requesting access may press a key.
    EXPECT_TRUE(keyboard->posted().empty());
}

TEST_F(Commands, TestCommandPostsOneStrokeAndAnswersNull) {
    struct Case {
        const char* args;
        std::uint16_t key_code;
    };
    // The last row shows that other members are ignored, nested ones included, wherever `action`
    // stands among them.
    const Case cases[] = {
        {R"({"action":"next"})", 124},
        {R"({"action":"previous"})", 123},
        {R"({"action":"start"})", 115},
        {R"({"action":"end"})", 119},
        {R"({"action":"blank"})", 11},
        {R"({"extra":{"nested":true},"action":"next","more":null})", 124},
    };
    for (const auto& c : cases) {
        keyboard->clear();
        auto reply = call("test_command", c.args);
        EXPECT_EQ(reply->value(), "null") << c.args;
        // One stroke is two events with the same code: "next" gives {124, true} and then {124,
        // false}. The clear above keeps the strokes of earlier rows out of the comparison.
        EXPECT_EQ(keyboard->posted(), (std::vector<Posted>{{c.key_code, true}, {c.key_code, false}})) << c.args;
    }
}

TEST_F(Commands, TestCommandRejectsWithTheTextAndPostsNothing) {
    // Errors about the shape of the arguments carry this frame; an unknown action and a missing
    // access are reported without it.
    const std::string frame = "invalid args `action` for command `test_command`: ";
    struct Case {
        const char* args;
        bool access;
        std::string error;
    };
    // Keys and actions are matched with their case: "Action" counts as a missing key and "Next" as
    // an unknown action. The last row fixes the order of two checks: "bogus" without access gives
    // the access text, so access is tested before the action's name.
    const Case cases[] = {
        {R"({})", true, frame + "command test_command missing required key action"},
        {R"({"Action":"next"})", true, frame + "command test_command missing required key action"},
        {R"({"action":5})", true, frame + "invalid type: number 5, expected a string"},
        {R"({"action":null})", true, frame + "invalid type: null null, expected a string"},
        {R"({"action":["next"]})", true, frame + "invalid type: array [\"next\"], expected a string"},
        {R"(["next"])", true, frame + "invalid type: array, expected an object"},
        {R"({"action":"Next"})", true, "Unknown command"},
        {R"({"action":""})", true, "Unknown command"},
        {R"({"action":"next"})", false, "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility"},
        {R"({"action":"bogus"})", false, "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility"},
    };
    for (const auto& c : cases) {
        keyboard->set_access(c.access);
        auto reply = call("test_command", c.args);
        EXPECT_EQ(reply->error(), c.error) << c.args;
        EXPECT_EQ(reply->answers(), 1);
    }
    EXPECT_TRUE(keyboard->posted().empty());
}

TEST_F(Commands, KeyboardFailuresReachThePageUnchanged) {
    keyboard->fail_source_at(0);
    EXPECT_EQ(call("test_command", R"({"action":"next"})")->error(), "Could not create keyboard source");
    // Cleared so that the second call gets past the source and fails at the event instead.
    keyboard->fail_source_at(std::nullopt);
    keyboard->fail_event_at(0);
    EXPECT_EQ(call("test_command", R"({"action":"next"})")->error(), "Could not create keyboard event");
}

TEST_F(Commands, OtherNamesAreNotTakenAndNotAnswered) {
    // Names are compared whole and with their case, so a capital letter or a trailing space makes
    // another name. A command that is not taken must stay unanswered too, so that another handler
    // can still reply to it.
    for (const char* name : {"Keyboard_permission", "KEYBOARD_PERMISSION", "start_session ", "test", "",
                             "plugin:opener|open_url", "poll_session"}) {
        // Starts as true, so the false expected below can only come from the call.
        bool taken = true;
        auto reply = call(name, "{}", nullptr, &taken);
        EXPECT_FALSE(taken) << name;
        EXPECT_EQ(reply->answers(), 0) << name;
    }
    EXPECT_TRUE(app.tasks->tasks.empty());
}

TEST_F(Commands, StartSessionAnswersLaterFromItsTaskWithTheSharedState) {
    std::shared_ptr<companion::RelayState> seen;
    std::shared_ptr<companion::AppHandle> handle;
    // Takes the place of the real session start. It receives what the handler found in the
    // registry, and the comparisons are of pointers: they must be the very objects that SetUp
    // registered, not copies.
    auto start = [&](std::shared_ptr<companion::AppHandle> app_handle, std::shared_ptr<companion::RelayState> s,
                     std::shared_ptr<companion::Runtime> runtime,
                     std::shared_ptr<const companion::Keyboard> used) -> std::expected<companion::SessionView, std::string> {
        EXPECT_EQ(used, app.state_of<companion::Keyboard>());
        seen = s;
        handle = app_handle;
        EXPECT_EQ(runtime, app.tasks);
        return companion::SessionView{"ABC234", "https://relay.example/r/s#t", 1767225600000};
    };
    bool taken = false;
    auto reply = call("start_session", R"({"unused":true})", start, &taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(reply->answers(), 0);  // nothing before the task runs
    app.tasks->run_all();
    EXPECT_EQ(reply->value(), R"({"code":"ABC234","remoteUrl":"https://relay.example/r/s#t","expiresAt":1767225600000})");
    EXPECT_EQ(seen, state);

    // Events of the session reach the application's emitter.
    handle->emit("relay-status", R"({"status":"connected","message":"Cloud remote is ready"})");
    // The handle is used after the task has ended and the reply is given, as a session that goes
    // on running would use it. The size is asserted because the next line reads the first event.
    ASSERT_EQ(app.events->events.size(), 1u);
    EXPECT_EQ(app.events->events[0].first, "relay-status");
}

TEST_F(Commands, CurrentSessionIsTheRunningSessionOrNull) {
    EXPECT_EQ(call("current_session", "{}")->value(), "null");
    // The number tells `ended` which session is over. After that the command must answer null
    // again and not the last session's view.
    const auto number = state->make_current({"ABC234", "https://relay.example/r/s#t", 1767225600000});
    EXPECT_EQ(call("current_session", "{}")->value(),
              R"({"code":"ABC234","remoteUrl":"https://relay.example/r/s#t","expiresAt":1767225600000})");
    state->ended(number);
    EXPECT_EQ(call("current_session", "{}")->value(), "null");
}

TEST(ParseCommand, NamesAndArgumentsBecomeTypedCommands) {
    using namespace companion::app;
    struct Case {
        const char* name;
        const char* args;
        std::size_t index;  // in Command
    };
    // Index 5 is the result for a name that is not one of these commands, and 6 for a test_command
    // whose arguments cannot be used. The second row shows that a command without arguments never
    // looks at them, so text that is not JSON does no harm there.
    const Case cases[] = {
        {"keyboard_permission", "{}", 0},
        {"request_keyboard_permission", "not even json", 1},
        {"test_command", R"({"action":"next"})", 2},
        {"start_session", "{}", 3},
        {"current_session", "{}", 4},
        {"Start_session", "{}", 5},
        {"plugin:opener|open_url", "{}", 5},
        {"test_command", R"({"action":7})", 6},
        {"test_command", "[]", 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command(c.name, c.args).index(), c.index) << c.name << " " << c.args;
    }
    // std::get throws when the result holds another alternative, so this line checks the kind of
    // command as well as its text.
    EXPECT_EQ(std::get<command::TestKey>(parse_command("test_command", R"({"action":"blank"})")).action, "blank");
}

TEST_F(Commands, StartSessionRejectsWithTheFailureText) {
    auto start = [](auto, auto, auto, auto) -> std::expected<companion::SessionView, std::string> {
        return std::unexpected(std::string("Cloud session failed (503 Service Unavailable)"));
    };
    auto reply = call("start_session", "{}", start);
    // The starter runs inside the queued task, so its failure reaches the reply only once the
    // queue is run.
    app.tasks->run_all();
    EXPECT_EQ(reply->error(), "Cloud session failed (503 Service Unavailable)");
    EXPECT_EQ(reply->answers(), 1);
}

TEST_F(Commands, StartSessionFailsCleanlyWhenNoTaskCanStart) {
    // Makes spawn throw std::system_error. The handler has to turn that into a rejection: the
    // command still counts as taken, and the starter is never called.
    app.tasks->refuse_tasks = true;
    bool started = false;
    auto start = [&](auto, auto, auto, auto) -> std::expected<companion::SessionView, std::string> {
        started = true;
        return companion::SessionView{};
    };
    bool taken = false;
    auto reply = call("start_session", "{}", start, &taken);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(started);
    ASSERT_TRUE(reply->error());
    // Only the beginning is compared, since the wording of a system error differs between
    // platforms.
    EXPECT_TRUE(reply->error()->starts_with("Could not start the session task: ")) << *reply->error();
    // Still 0: a start that never ran leaves the shared state as it was.
    EXPECT_EQ(state->generation.load(), 0u);
}

}  // namespace
