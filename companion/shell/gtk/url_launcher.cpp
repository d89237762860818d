// Opening a URL with the desktop's default handler (GIO; never a shell).
#include "shell/opener.hpp"

#include <gio/gio.h>

namespace shell {

UrlLauncher system_url_launcher() {
    return [](const std::string& url) -> std::expected<void, std::string> {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
        std::string text = error ? error->message : "could not open " + url;
        if (error) g_error_free(error);
        return std::unexpected(text);
    };
}

}  // namespace shell
