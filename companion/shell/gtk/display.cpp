// The kind of display GTK runs on.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell {

// Initialises GTK without ending the process when that fails, then sorts the default display by
// its GDK type. Each backend is tested only where GDK was built with it; a display matching
// neither gives other.
DisplayKind open_display() {
    if (!gtk_init_check(nullptr, nullptr)) return DisplayKind::none;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return DisplayKind::none;
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
#endif
    return DisplayKind::other;
}

}  // namespace shell
