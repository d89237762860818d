// The commands the page may call: keyboard_permission,
// request_keyboard_permission, test_command, start_session and
// current_session (the running session, for a page that is loaded again).
// A call is parsed into a typed command first, then carried out.
#pragma once

#include "core/session.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace companion::app {

namespace command {
struct KeyboardPermission {};
struct RequestKeyboardPermission {};
struct TestKey {
    std::string action;
};
struct StartSession {};
struct CurrentSession {};
// A name that is not one of ours: not taken, not answered.
struct NotOurs {};
// One of our names with arguments it cannot take: the page gets `text`.
struct BadArguments {
    std::string text;
};
}  // namespace command

using Command = std::variant<command::KeyboardPermission, command::RequestKeyboardPermission, command::TestKey,
                             command::StartSession, command::CurrentSession, command::NotOurs,
                             command::BadArguments>;

// Names are compared exactly.
Command parse_command(std::string_view name, std::string_view args_json);

using SessionStarter = std::function<std::expected<SessionView, std::string>(
    std::shared_ptr<AppHandle>, std::shared_ptr<RelayState>, std::shared_ptr<Runtime>,
    std::shared_ptr<const Keyboard>)>;

// Takes the call when `command` is one of the five names; answers it once: the
// synchronous commands before returning, start_session later from a task on
// the application's runtime. Returns false, without answering, for any other
// name. The keyboard, the runtime and the session state are the application's
// managed state.
bool handle_command(shell::App& app, std::string_view command, std::string_view args_json, shell::CommandReply reply,
                    const SessionStarter& start = start_session);

// The event that tells the page that keyboard access has changed on its own
// (a grant given in the desktop's dialog after the request was answered, or
// ended by the desktop); payload {"granted":true|false}. The page checks
// with keyboard_permission when it hears it.
inline constexpr std::string_view keyboard_access_event = "keyboard-access";
std::string keyboard_access_json(bool granted);

// The application handle that poll tasks report through.
std::shared_ptr<AppHandle> app_handle(shell::App& app);

}  // namespace companion::app
