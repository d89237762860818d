// Where a Redis server is and how to log in to it, read from a URL:
// redis://[[user]:password@]host[:port][/db], or redis://user@host... when
// the password is kept in a file (--redis-password-file). With Redis
// Sentinel, the URL's host is the name the sentinels know the primary by,
// and the sentinels' own addresses are given apart (--redis-sentinel).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::redis {

// A server's host and port; an IPv6 address without its brackets.
struct Endpoint {
    std::string host;
    std::uint16_t port = 26379;

    std::string where() const;
};

struct Address {
    std::string host;  // a name or an address; an IPv6 address without its brackets
    std::uint16_t port = 6379;
    std::string user;      // empty: the default user
    std::string password;  // empty: no AUTH
    unsigned db = 0;
    // Sentinels that name the primary: then `host` is the primary's name
    // among them, `port` is not used, and the primary is whichever server
    // they name (asked at every connection).
    std::vector<Endpoint> sentinels;

    // host:port (or the primary's name and its sentinels), for messages;
    // never the password.
    std::string where() const;
};

// The address a URL names. rediss:// (TLS) is refused: the client library
// this relay is built with has no TLS.
std::expected<Address, std::string> parse_url(std::string_view url);
// A sentinel's HOST[:PORT] ([V6]:PORT for IPv6); the port is 26379 when left out.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);
// A port number from 1 to 65535, as written in a URL or in a sentinel's answer.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace relay::redis
