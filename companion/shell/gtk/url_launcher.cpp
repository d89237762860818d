// Opening a URL with the desktop's default handler (never a shell): through
// the desktop portal where there is one, else GIO's launcher.
#include "shell/opener.hpp"

#include "shell/gtk/engine_environment.hpp"
#include "shell/gtk/gobject.hpp"

#include <gio/gio.h>

namespace shell {
namespace {

// The portal's OpenURI carries the URL over the session bus, so it never
// stands on a command line of a process started from here (the phone
// remote's URL holds its token, and any local user can read a command line
// from /proc). The browser that the portal starts may still be given it as
// an argument; an already running one takes it from its own first instance.
// Only a portal that runs already is asked: one started for this call could
// keep the person waiting, or ask which program to use, where GIO would not.
std::expected<void, std::string> open_through_portal(const std::string& url) {
    GError* raw = nullptr;
    auto bus = gtk::GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        gtk::Owned<GError, g_error_free> error(raw);
        return std::unexpected(error ? std::string(error->message) : "no session bus");
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenURI", g_variant_new("(ss@a{sv})", "", url.c_str(),
                                                                   g_variant_builder_end(&options)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &raw);
    gtk::Owned<GError, g_error_free> error(raw);
    if (reply == nullptr) return std::unexpected(error ? std::string(error->message) : "no answer from the portal");
    g_variant_unref(reply);
    return {};
}

std::expected<void, std::string> open_through_gio(const std::string& url) {
    // A browser opened from here runs as if started from the desktop.
    auto context = gtk::GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
    gtk::keep_engine_environment_out(context.get());
    GError* raw = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context.get(), &raw);
    gtk::Owned<GError, g_error_free> error(raw);
    if (launched) return {};
    return std::unexpected(error ? std::string(error->message) : "could not open " + url);
}

}  // namespace

UrlLauncher system_url_launcher() {
    return [](const std::string& url) -> std::expected<void, std::string> {
        // No portal (no session bus, none running, or one without OpenURI):
        // the URL goes on the launched browser's command line after all.
        if (open_through_portal(url)) return {};
        return open_through_gio(url);
    };
}

}  // namespace shell
