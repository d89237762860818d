// The tray item: a status-notifier item, or an XEmbed icon where no host runs.
#include "shell/gtk/backend.hpp"

#include "shell/gtk/compat.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace shell::gtk {
namespace {

// Where no status-notifier host runs, the indicator falls back to an XEmbed
// icon that knows nothing of the title; this subclass gives that icon the
// title as its tooltip.
GtkStatusIcon* (*base_fallback)(AppIndicator*) = nullptr;

void follow_title(AppIndicator* indicator, GParamSpec*, GtkStatusIcon* icon) {
    set_status_icon_tooltip(icon, app_indicator_get_title(indicator));
}

GtkStatusIcon* fallback_with_tooltip(AppIndicator* indicator) {
    GtkStatusIcon* icon = base_fallback ? base_fallback(indicator) : nullptr;
    if (icon) {
        set_status_icon_tooltip(icon, app_indicator_get_title(indicator));
        // A later title goes to the icon too, for as long as the icon lives.
        g_signal_connect_object(indicator, "notify::title", G_CALLBACK(follow_title), icon, GConnectFlags{});
    }
    return icon;
}

GType tray_indicator_type() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "ShellTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicator_class = APP_INDICATOR_CLASS(klass);
            base_fallback = indicator_class->fallback;
            indicator_class->fallback = fallback_with_tooltip;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

}  // namespace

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
    auto* indicator = APP_INDICATOR(g_object_new(tray_indicator_type(), "id", id.c_str(), "category",
                                                 "ApplicationStatus", "icon-name", icon_name.c_str(),
                                                 "title", item.tooltip.c_str(), nullptr));
    if (!indicator) return std::unexpected(std::string("could not create the tray item"));
    // A status-notifier host draws the item from the icon name alone: it looks
    // the name up in its own icon themes, and in this folder when we name one.
    if (!context_.icon_theme_path.empty()) {
        // The indicator's XEmbed fallback looks the folder up in the default
        // icon theme's search path, and reads past the end of that list when
        // the folder is not in it; so it is put there first.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), context_.icon_theme_path.c_str());
        app_indicator_set_icon_theme_path(indicator, context_.icon_theme_path.c_str());
    }
    app_indicator_set_menu(indicator, menu.get());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray_ = GRef<GObject>::adopt(G_OBJECT(indicator));
    tray_menu_ = std::move(menu);
    return {};
}

void ShellApp::set_tray_tooltip(std::string text) {
    on_main([this, text = std::move(text)] {
        if (tray_) app_indicator_set_title(APP_INDICATOR(tray_.get()), text.c_str());
    });
}

}  // namespace shell::gtk
