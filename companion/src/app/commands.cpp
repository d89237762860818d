/*
 * Answers page commands by name, on the caller's thread except for the session start, which goes
 * to the application's runtime. handle_command compares the name, calls the native layer or reads
 * the shared RelayState, and settles the reply with JSON text on success or plain error text on
 * failure. The session starter gets an AppHandle built around the app's emitter, so it can send
 * events without knowing the shell.
 */
#include "app/commands.hpp"

#include "native.hpp"

#include <nlohmann/json.hpp>

namespace companion::app {
namespace {

// Shares ownership of the emitter, so a handle held by a background task stays usable after the
// call that made it has returned.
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
    const std::string frame =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    // With exceptions turned off, bad text, including an empty string, gives a discarded value
    // instead of throwing.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded()) return std::unexpected(frame + "the arguments are not valid JSON");
    if (!args.is_object()) {
        return std::unexpected(frame + "invalid type: " + std::string(args.type_name()) + ", expected an object");
    }
    auto member = args.find(key);
    if (member == args.end()) {
        return std::unexpected(frame + "command " + std::string(command) + " missing required key " + key);
    }
    // No conversion is made: {"action":5} gives "invalid type: number 5, expected a string" after
    // the frame.
    if (!member->is_string()) {
        return std::unexpected(frame + "invalid type: " + std::string(member->type_name()) +
                               " " + member->dump() + ", expected a string");
    }
    return member->get<std::string>();
}

}  // namespace

std::shared_ptr<AppHandle> app_handle(shell::App& app) {
    return std::make_shared<ShellAppHandle>(app.emitter());
}

bool handle_command(shell::App& app, std::string_view command, std::string_view args_json, shell::Reply reply,
                    const SessionStarter& start) {
    if (command == "keyboard_permission") {
        reply->resolve(native::keyboard_permission() ? "true" : "false");
        return true;
    }
    if (command == "request_keyboard_permission") {
        reply->resolve(native::request_keyboard_permission() ? "true" : "false");
        return true;
    }
    if (command == "test_command") {
        auto action = string_argument(command, args_json, "action");
        if (!action) {
            reply->reject(action.error());
            // A bad argument still counts as handled: true means the reply was settled, not that
            // the command succeeded.
            return true;
        }
        if (auto sent = native::send_key(*action); !sent) {
            reply->reject(sent.error());
        } else {
            reply->resolve("null");
        }
        return true;
    }
    if (command == "current_session") {
        auto state = app.state_of<RelayState>();
        auto current = state ? state->current() : std::nullopt;
        reply->resolve(current ? to_json(*current) : "null");
        return true;
    }
    if (command == "start_session") {
        auto state = app.state_of<RelayState>();
        auto runtime = app.runtime();
        auto handle = app_handle(app);
        // Everything is captured by value because the task can run after this function has
        // returned, when the `start` reference may be gone. Copying `reply` also leaves the
        // original usable in the catch block below, although the task itself is moved into spawn.
        auto task = [start, handle, state, runtime, reply] {
            if (!state) {
                reply->reject("The application state is missing");
                return;
            }
            auto view = start(handle, state, runtime);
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
    return false;
}

}  // namespace companion::app
