// Routing a page call to a plug-in or the command handler.
#include "shell/shell.hpp"

#include "recording_reply.hpp"

#include <gtest/gtest.h>

namespace {

using shell::testing::RecordingReply;

// Drives dispatch_call() with one plug-in, one handler and a fresh recording reply for each call,
// then checks who answered and how often. The App here does next to nothing: it exists because
// dispatch_call() and the handler take a reference to one, and neither the handler nor the plug-in
// below uses it. The registry test at the end stands apart from the routing.
class NullApp final : public shell::App {
public:
    const shell::StateRegistry& state() const override { return state_; }
    std::shared_ptr<shell::Emitter> emitter() override { return nullptr; }
    shell::Window* window(std::string_view) override { return nullptr; }
    std::expected<void, std::string> add_tray(shell::TrayItem) override { return {}; }
    void set_tray_tooltip(std::string) override {}
    // The function must not return, and aborting makes an unexpected exit show as a crash of the
    // test program.
    [[noreturn]] void exit(int) override { std::abort(); }

private:
    shell::StateRegistry state_;
};

class EchoPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "echo"; }
    // The command comes without its "plugin:echo|" prefix. Returning false leaves the reply
    // untouched, so that dispatch_call() can give the "not found" answer.
    bool handle(std::string_view command, std::string_view args, shell::CommandReply reply) override {
        if (command != "say") return false;
        reply->resolve(std::string(args));
        return true;
    }
};

TEST(Dispatch, RoutesByNameAndAnswersUnknownNames) {
    NullApp app;
    std::vector<std::shared_ptr<shell::Plugin>> plugins{std::make_shared<EchoPlugin>()};
    std::vector<std::string> handled;
    shell::CommandHandler handler = [&](shell::App&, std::string_view command, std::string_view, shell::CommandReply reply) {
        if (command != "known") return false;
        handled.emplace_back(command);
        reply->resolve("1");
        return true;
    };
    struct Case {
        const char* command;
        std::optional<std::string> value;
        std::optional<std::string> error;
    };
    // Names match by exact case, and the error repeats the full name as the page sent it, prefix
    // included. A plug-in name without "|" is not found either, and the empty name leaves two
    // spaces in the text.
    const Case cases[] = {
        {"known", "1", std::nullopt},
        {"Known", std::nullopt, "Command Known not found"},
        {"plugin:echo|say", R"({"a":1})", std::nullopt},
        {"plugin:echo|shout", std::nullopt, "Command plugin:echo|shout not found"},
        {"plugin:other|say", std::nullopt, "Command plugin:other|say not found"},
        {"plugin:echo", std::nullopt, "Command plugin:echo not found"},
        {"", std::nullopt, "Command  not found"},
    };
    for (const auto& c : cases) {
        auto reply = std::make_shared<RecordingReply>();
        shell::dispatch_call(app, plugins, handler, c.command, R"({"a":1})", reply);
        // Zero answers would leave the page waiting; two would mean that the dispatcher answered a
        // call already taken.
        EXPECT_EQ(reply->answers(), 1) << c.command;
        EXPECT_EQ(reply->value(), c.value) << c.command;
        EXPECT_EQ(reply->error(), c.error) << c.command;
    }
    EXPECT_EQ(handled, std::vector<std::string>{"known"});
}

TEST(Dispatch, ManagedStateIsKeyedByType) {
    shell::StateRegistry registry;
    auto number = std::make_shared<int>(7);
    registry.manage(number);
    registry.manage(std::make_shared<std::string>("text"));
    // Compares pointers, so the registry has to return the very object it was given. The lookup
    // for double below finds nothing, because types match exactly and an int is not converted.
    EXPECT_EQ(registry.get<int>(), number);
    EXPECT_EQ(*registry.get<std::string>(), "text");
    EXPECT_EQ(registry.get<double>(), nullptr);
}

}  // namespace
