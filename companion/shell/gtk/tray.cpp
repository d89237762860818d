// The tray item: a status-notifier item, or an XEmbed icon where no host runs.
#include "shell/gtk/backend.hpp"

#include "shell/gtk/compat.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace shell::gtk {

std::expected<void, std::string> ShellApp::add_tray(TrayItem item) {
    if (tray_) return std::unexpected(std::string("the tray item exists already"));
    const std::string icon_name = context_.package.package_name;
    if (auto icon = icon_pixbuf(context_.window_icon)) add_builtin_icon(icon_name.c_str(), icon.get());

    auto menu = GRef<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    for (const auto& entry : item.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        connect<void(GtkMenuItem*)>(GTK_MENU_ITEM(widget), "activate",
                                    [this, id = entry.id, handler = item.on_menu](GtkMenuItem*) {
                                        if (handler) handler(*this, id);
                                    });
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu.get()));

    const std::string id = context_.package.identifier.empty() ? icon_name : context_.package.identifier;
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::unexpected(std::string("could not create the tray item"));
    app_indicator_set_title(indicator, item.tooltip.c_str());
    app_indicator_set_menu(indicator, menu.get());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray_ = GRef<GObject>::adopt(G_OBJECT(indicator));
    tray_menu_ = std::move(menu);
    return {};
}

}  // namespace shell::gtk
