// Opening a URL with the desktop's default handler (GIO; never a shell).
#include "shell/opener.hpp"

#include "shell/gtk/engine_environment.hpp"
#include "shell/gtk/gobject.hpp"

#include <gio/gio.h>

namespace shell {

UrlLauncher system_url_launcher() {
    return [](const std::string& url) -> std::expected<void, std::string> {
        // A browser opened from here runs as if started from the desktop.
        auto context = gtk::GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
        gtk::keep_engine_environment_out(context.get());
        GError* raw = nullptr;
        const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context.get(), &raw);
        gtk::Owned<GError, g_error_free> error(raw);
        if (launched) return {};
        return std::unexpected(error ? std::string(error->message) : "could not open " + url);
    };
}

}  // namespace shell
