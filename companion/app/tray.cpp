/*
 * Builds the tray item and acts on its menu: setup_tray() gives the item on_tray_menu() as its
 * callback, which tells the entries apart by the ids set here, so both must change together.
 */
#include "app/tray.hpp"

namespace companion::app {

std::expected<void, std::string> setup_tray(shell::App& app) {
    shell::TrayItem item;
    item.menu = {
        {"show", "Show Redivivi Vavezev", true},
        {"quit", "Quit", true},
    };
    item.tooltip = std::string(tray_tooltip);
    item.on_menu = on_tray_menu;
    return app.add_tray(std::move(item));
}

void on_tray_menu(shell::App& app, std::string_view item_id) {
    if (item_id == "show") {
        if (shell::Window* window = app.window("main")) {
            window->show();
            window->focus();
        }
    } else if (item_id == "quit") {
        app.exit(0);
    }
}

}  // namespace companion::app
