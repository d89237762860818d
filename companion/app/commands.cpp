/*
 * Turns a command name and its JSON arguments into a typed variant, then visits that variant to
 * call the keyboard, session state or runtime and settle the page's reply. Parsing touches no
 * application state, so bad arguments travel as a variant alternative and are rejected in the same
 * visit as real commands. The visitor's boolean result says whether the command was taken, not
 * whether it succeeded. Managed objects are looked up for each call and may be null, which each
 * handler answers in its own way.
 */
#include "app/commands.hpp"

#include "core/keyboard.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

namespace companion::app {
namespace {

// Shares ownership of the emitter, so a task that holds this handle can still emit after the
// command call that created it has returned.
class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(std::shared_ptr<shell::Emitter> emitter) : emitter_(std::move(emitter)) {}
    void emit(std::string_view event, const std::string& json_payload) override {
        emitter_->emit(event, json_payload);
    }

private:
    std::shared_ptr<shell::Emitter> emitter_;
};

// Reads the string member `key` of the arguments, or the argument error text.
std::expected<std::string, std::string> string_argument(std::string_view command, std::string_view args_json,
                                                        const char* key) {
    // Common prefix of every error below. For {"action":5} the full text is: invalid args `action`
    // for command `test_command`: invalid type: number 5, expected a string.
    const std::string frame =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    // The final false turns off parse exceptions; malformed text yields a discarded value instead,
    // which must be tested before any other use.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded()) return std::unexpected(frame + "the arguments are not valid JSON");
    if (!args.is_object()) {
        return std::unexpected(frame + "invalid type: " + std::string(args.type_name()) + ", expected an object");
    }
    auto member = args.find(key);
    if (member == args.end()) {
        return std::unexpected(frame + "command " + std::string(command) + " missing required key " + key);
    }
    if (!member->is_string()) {
        return std::unexpected(frame + "invalid type: " + std::string(member->type_name()) +
                               " " + member->dump() + ", expected a string");
    }
    return member->get<std::string>();
}

}  // namespace

std::string keyboard_access_json(bool granted) {
    return nlohmann::json{{"granted", granted}}.dump();
}

std::shared_ptr<AppHandle> app_handle(shell::App& app) {
    return std::make_shared<ShellAppHandle>(app.emitter());
}

// Arguments are read only for test_command; the other commands ignore theirs, even when they are
// malformed. An empty action string passes here and is left to send_key to judge.
Command parse_command(std::string_view name, std::string_view args_json) {
    if (name == "keyboard_permission") return command::KeyboardPermission{};
    if (name == "request_keyboard_permission") return command::RequestKeyboardPermission{};
    if (name == "start_session") return command::StartSession{};
    if (name == "current_session") return command::CurrentSession{};
    if (name == "test_command") {
        auto action = string_argument(name, args_json, "action");
        if (!action) return command::BadArguments{std::move(action.error())};
        return command::TestKey{std::move(*action)};
    }
    return command::NotOurs{};
}

namespace {

// Carries out one parsed command for the page.
struct Dispatch {
    shell::App& app;
    shell::CommandReply& reply;
    const SessionStarter& start;
    // Initialised from app, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_ptr<const Keyboard> keyboard = app.state_of<Keyboard>();

    bool operator()(const command::KeyboardPermission&) const {
        // A missing keyboard counts as no permission and resolves to false, whereas test_command
        // rejects in that case.
        reply->resolve(keyboard && keyboard->permission() ? "true" : "false");
        return true;
    }
    bool operator()(const command::RequestKeyboardPermission&) const {
        reply->resolve(keyboard && keyboard->request_permission() ? "true" : "false");
        return true;
    }
    bool operator()(const command::TestKey& key) const {
        if (!keyboard) {
            reply->reject(std::string(keyboard::permission_text));
        } else if (auto sent = keyboard->send_key(key.action); !sent) {
            reply->reject(sent.error());
        } else {
            reply->resolve("null");
        }
        return true;
    }
    bool operator()(const command::CurrentSession&) const {
        auto state = app.state_of<RelayState>();
        auto current = state ? state->current() : std::nullopt;
        // With no state or no running session the page receives JSON null as a success, not an
        // error.
        reply->resolve(current ? to_json(*current) : "null");
        return true;
    }
    bool operator()(const command::StartSession&) const {
        auto state = app.state_of<RelayState>();
        auto runtime = app.state_of<Runtime>();
        if (!state || !runtime || !keyboard) {
            reply->reject("The application state is missing");
            return true;
        }
        // The task can outlive this visitor and the references it holds, so everything it needs is
        // captured by value. The reply is copied rather than moved because the catch block below
        // still needs it if spawning throws.
        auto task = [start = start, handle = app_handle(app), state, runtime, keyboard = keyboard, reply = reply] {
            auto view = start(handle, state, runtime, keyboard);
            if (view) {
                reply->resolve(to_json(*view));
            } else {
                reply->reject(view.error());
            }
        };
        try {
            runtime->spawn(std::move(task));
        } catch (const std::exception& error) {
            // No thread could be started: the call fails, the application goes on.
            reply->reject(std::string("Could not start the session task: ") + error.what());
        }
        return true;
    }
    bool operator()(const command::BadArguments& bad) const {
        reply->reject(bad.text);
        return true;
    }
    bool operator()(const command::NotOurs&) const { return false; }
};

}  // namespace

bool handle_command(shell::App& app, std::string_view command, std::string_view args_json, shell::CommandReply reply,
                    const SessionStarter& start) {
    // The visitor borrows the local reply and the caller's app and start, which is enough because
    // the visit finishes before this function returns.
    return std::visit(Dispatch{app, reply, start}, parse_command(command, args_json));
}

}  // namespace companion::app
