/*
 * Reads Redis URLs and sentinel endpoints into host, port, login and database, and writes them
 * back for messages. parse_url cuts the text from the outside in: scheme, path, credentials, then
 * the host and port, which split_host_port handles for sentinels too. Ports and the database are
 * left at the defaults of their structs unless written, and the first fault ends the parse with a
 * reason.
 */
#include "redis/address.hpp"

#include "logic/text.hpp"

#include <optional>

namespace relay::redis {

namespace {

std::string host_port(const std::string& host, std::uint16_t port) {
    // Only an IPv6 address holds a colon here, so "::1" with port 6379 is written "[::1]:6379" and
    // a name stays bare.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits "host", "host:port" or "[v6]:port"; `port` is left as it is when
// none is written.
std::expected<void, std::string> split_host_port(std::string_view authority, std::string& host, std::uint16_t& port) {
    // Stays empty only when no port is written; "host:" is refused below, so the two cases do not
    // get mixed up.
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("unclosed [ in the host");
        // For "[::1]:6380" the bracket closes at 4, so three characters from 1 give "::1" and
        // ":6380" is left for the port.
        host = std::string(authority.substr(1, close - 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::unexpected("text after the host");
            port_text = after.substr(1);
            if (port_text.empty()) return std::unexpected("an empty port");
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
        // would give the host "fe80" and the port ":1", which is no number.
        const auto colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::unexpected("an empty port");
        }
    }
    if (host.empty()) return std::unexpected("no host");
    if (host.find_first_of(" /\\@[]") != std::string::npos) return std::unexpected("a host with characters no host has");
    if (!port_text.empty()) {
        const auto p = parse_port(port_text);
        if (!p) return std::unexpected("the port is not a number from 1 to 65535");
        port = *p;
    }
    return {};
}

}  // namespace

std::string Endpoint::where() const { return host_port(host, port); }

std::string Address::where() const {
    if (sentinels.empty()) return host_port(host, port);
    std::string out = "the primary " + host + " (sentinels";
    for (const auto& s : sentinels) out += " " + s.where();
    return out + ")";
}

// The range check covers 0, and a number too big for 16 bits, such as 70000, already fails in
// from_chars.
std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_number<std::uint16_t>(text, 1, 65535); }

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
    Endpoint e;
    if (auto r = split_host_port(text, e.host, e.port); !r) return std::unexpected(r.error());
    return e;
}

std::expected<Address, std::string> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    // Tested apart only for its clearer message; the check below would refuse it too.
    if (url.starts_with("rediss://")) {
        return std::unexpected(
            "rediss:// (Redis over TLS) is not supported: this relay's Redis client library has no TLS; "
            "reach Redis on a loopback or private address, or through a TLS tunnel, with redis://");
    }
    if (!url.starts_with(scheme)) {
        return std::unexpected("a Redis URL starts with redis://, as in redis://[user:password@]host:port/db");
    }
    const auto bad = [&](std::string_view why) {
        // The URL itself is not repeated: it may hold a password.
        return std::unexpected("bad Redis URL: " + std::string(why));
    };
    std::string_view rest = url.substr(scheme.size());
    // This looks at the credentials as well, so a ? or # in a password has to be written %3F or
    // %23.
    if (rest.find_first_of("?#") != std::string_view::npos) return bad("no query or fragment is taken");

    Address a;
    // Without a slash, find gives npos and the authority is all of `rest`. "host:6379/2" splits
    // into "host:6379" and "2"; "host/" leaves an empty path and so database 0. A slash in a
    // password must be escaped, or it would end the authority early.
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view{};

    // The last @ is the divider, so "u:p@ss@host" still gives the password "p@ss".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // A user alone: its password comes from a file (--redis-password-file).
        const auto colon = credentials.find(':');
        // The split at the first colon comes before decoding, so a %3A in the user name does not
        // divide it. A + stays a plus, since this is no query string.
        auto user = percent_decode(credentials.substr(0, colon), false);
        auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                        : percent_decode(credentials.substr(colon + 1), false);
        if (!user || !password) return bad("broken %-escape in the credentials");
        if (colon == std::string_view::npos && user->empty()) return bad("an empty user before @");
        // "user:@host" is refused, while "user@host" passes with an empty password for the caller
        // to fill in.
        if (colon != std::string_view::npos && password->empty()) return bad("an empty password");
        a.user = std::move(*user);
        a.password = std::move(*password);
    }

    if (auto r = split_host_port(authority, a.host, a.port); !r) return bad(r.error());
    if (!path.empty()) {
        // The whole path must be the number, so "2/" and "2/3" are refused.
        const auto db = parse_number<unsigned>(path, 0, 1'000'000);
        if (!db) return bad("the database is not a number");
        a.db = *db;
    }
    return a;
}

}  // namespace relay::redis
