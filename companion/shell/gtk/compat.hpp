// Version differences and deprecated calls of the GTK stack, kept in one place.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

// Makes `pixbuf` the icon `name` of the default theme for this process, so the
// tray's XEmbed fallback finds it without an installed icon theme.
inline void add_builtin_icon(const char* name, GdkPixbuf* pixbuf) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_icon_theme_add_builtin_icon(name, gdk_pixbuf_get_width(pixbuf), pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

inline void set_status_icon_tooltip(GtkStatusIcon* icon, const char* text) {
    if (!text) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon, text);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace shell::gtk
