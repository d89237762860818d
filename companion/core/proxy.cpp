#include "core/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace companion {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The host of "scheme://[user@]host[:port][/…]", lower case, without the
// brackets of an IPv6 literal.
std::string host_of(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.starts_with('[')) return lower(url.substr(1, url.find(']') - 1));
    return lower(url.substr(0, url.find(':')));
}

// The first of the variables that is set and not empty.
std::optional<std::string> first_set(const EnvironmentReader& read, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = read(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

// Proxies that libcurl tunnels through in the clear: an HTTP proxy takes
// CONNECT, a SOCKS proxy is a tunnel of its own. An HTTPS proxy would need
// its own certificate checks and is not taken.
constexpr std::array tunnel_schemes{"http://", "socks4://", "socks4a://", "socks5://", "socks5h://"};

}  // namespace

bool exempt_from_proxy(std::string_view host_text, std::string_view exempt) {
    const std::string host = lower(host_text);
    std::size_t start = 0;
    while (start <= exempt.size()) {
        std::size_t end = exempt.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = exempt.size();
        std::string entry = lower(exempt.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // An entry's port is not compared: the relay has one origin.
        if (entry.starts_with('[')) {
            entry = entry.substr(1, entry.find(']') - 1);
        } else if (std::ranges::count(entry, ':') == 1) {
            entry.resize(entry.find(':'));
        }
        while (entry.starts_with('.') || entry.starts_with('*')) entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> proxy_from_environment(std::string_view url, const EnvironmentReader& read) {
    auto proxy = first_set(read, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!proxy) return std::nullopt;
    if (auto exempt = first_set(read, {"no_proxy", "NO_PROXY"}); exempt && exempt_from_proxy(host_of(url), *exempt)) {
        return std::string();
    }
    // "host:port" names an HTTP proxy.
    if (proxy->find("://") == std::string::npos) proxy = "http://" + *proxy;
    return first_usable_proxy({*proxy});
}

std::string first_usable_proxy(const std::vector<std::string>& offered) {
    for (const auto& proxy : offered) {
        const std::string scheme = lower(proxy.substr(0, proxy.find("://") + 3));
        if (scheme == "direct://") return {};
        if (std::ranges::find(tunnel_schemes, scheme) != tunnel_schemes.end()) return proxy;
    }
    return {};
}

std::string proxy_display_name(std::string_view proxy_url) {
    if (auto scheme = proxy_url.find("://"); scheme != std::string_view::npos) proxy_url.remove_prefix(scheme + 3);
    proxy_url = proxy_url.substr(0, proxy_url.find_first_of("/?#"));
    if (auto at = proxy_url.rfind('@'); at != std::string_view::npos) proxy_url.remove_prefix(at + 1);
    return std::string(proxy_url);
}

std::string system_proxy_for(const std::string& url) {
    auto from_environment = proxy_from_environment(url, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
    if (from_environment) return *from_environment;
    return desktop_proxy_for(url);
}

}  // namespace companion
