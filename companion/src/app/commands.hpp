// The commands the page may call: keyboard_permission,
// request_keyboard_permission, test_command, start_session and
// current_session (the running session, for a page that is loaded again).
#pragma once

#include "session.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace companion::app {

using SessionStarter = std::function<std::expected<SessionView, std::string>(
    std::shared_ptr<AppHandle>, std::shared_ptr<RelayState>, std::shared_ptr<Runtime>)>;

// Takes the call when `command` is one of the five names (exactly); answers it
// once: the synchronous commands before returning, start_session later from a
// task on the application's runtime. Returns false, without answering, for any
// other name.
bool handle_command(shell::App& app, std::string_view command, std::string_view args_json, shell::Reply reply,
                    const SessionStarter& start = start_session);

// The application handle that poll tasks report through.
std::shared_ptr<AppHandle> app_handle(shell::App& app);

}  // namespace companion::app
