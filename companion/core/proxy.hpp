// Which proxy, if any, carries a request to the relay: the one the
// environment names (https_proxy, all_proxy, with no_proxy), otherwise the
// desktop's own proxy settings (GNOME's, KDE's, a PAC file) as GIO's proxy
// resolver reads them. The proxy only tunnels the connection (CONNECT): TLS
// runs end to end with the relay and is verified against the built-in roots.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// Reads one environment variable; nullopt when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The proxy URL for `url`, or empty for a direct connection.
using ProxyFinder = std::function<std::string(const std::string& url)>;

// The process environment's word on `url`: nullopt when it names no proxy
// for HTTPS (the desktop's settings are asked then), empty when no_proxy
// exempts the host, otherwise the proxy's URL.
std::optional<std::string> proxy_from_environment(std::string_view url, const EnvironmentReader& read);

// Whether `host` is one that the no_proxy list `exempt` (entries separated
// by commas or blanks) names: "*", the host itself, or a domain it lies in.
bool exempt_from_proxy(std::string_view host, std::string_view exempt);

// The proxies a resolver offers for `url`, in its order ("direct://",
// "http://host:port", "socks5://host:port", …), made into the one to use:
// the first that is direct or of a kind the client can tunnel through;
// empty for direct.
std::string first_usable_proxy(const std::vector<std::string>& offered);

// The host and port of a proxy URL, without scheme and credentials, for texts.
std::string proxy_display_name(std::string_view proxy_url);

// The desktop's proxy for `url` (GIO's default proxy resolver); empty for
// direct. May block while a PAC file is fetched: call it from a worker.
std::string desktop_proxy_for(const std::string& url);

// Makes GIO's defaults that the desktop's proxy needs (its file system, the
// proxy resolver and, through it, the settings backend) on the calling
// thread. Made on two threads at once, GIO can deadlock: a worker asking for
// the proxy holds GIO's module lock while it waits for the file system's
// one-time set-up, which the main thread (loading GTK's style) has begun and
// cannot finish without that lock. Call it on the main thread before any
// worker may ask for the desktop's proxy. A few milliseconds.
void prepare_desktop_proxy();

// The environment first, then the desktop.
std::string system_proxy_for(const std::string& url);

}  // namespace companion
