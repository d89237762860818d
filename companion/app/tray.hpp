// The tray item: "Show Redivivi Vavezev" and "Quit".
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace companion::app {

inline constexpr std::string_view tray_tooltip = "Redivivi Vavezev";

// Puts the tray item in place; the setup hook of the application.
std::expected<void, std::string> setup_tray(shell::App& app);

// Acts on a tray menu item by its exact id: "show" brings the main window to
// the front with the keyboard focus, "quit" ends the application with 0.
void on_tray_menu(shell::App& app, std::string_view item_id);

}  // namespace companion::app
