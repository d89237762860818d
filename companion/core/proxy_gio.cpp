// The desktop's proxy settings through GIO's default proxy resolver: GNOME's
// settings on GNOME, otherwise libproxy (KDE's settings, PAC files), as
// glib-networking provides them; direct where neither is installed.
#include <gio/gio.h>

#include <memory>

#include "core/glib_handles.hpp"
#include "core/proxy.hpp"

namespace companion {
namespace {

struct StrvFree {
    void operator()(gchar** list) const { g_strfreev(list); }
};

}  // namespace

void prepare_desktop_proxy() {
    g_vfs_get_default();
    g_proxy_resolver_get_default();
}

std::string desktop_proxy_for(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();  // not ours to free
    if (resolver == nullptr) return {};
    GError* raw = nullptr;
    const std::unique_ptr<gchar*, StrvFree> proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &raw));
    const glib::Error error(raw);
    if (!proxies) return {};  // settings that cannot be read: a direct connection
    std::vector<std::string> offered;
    for (gchar** proxy = proxies.get(); *proxy != nullptr; ++proxy) offered.emplace_back(*proxy);
    return first_usable_proxy(offered);
}

}  // namespace companion
