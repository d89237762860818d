// Where a Redis server is and how to log in to it, read from a URL:
// redis://[[user]:password@]host[:port][/db], or redis://user@host... when
// the password is kept in a file (--redis-password-file).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace relay::redis {

struct Address {
    std::string host;  // a name or an address; an IPv6 address without its brackets
    std::uint16_t port = 6379;
    std::string user;      // empty: the default user
    std::string password;  // empty: no AUTH
    unsigned db = 0;

    // host:port, for messages; never the password.
    std::string where() const;
};

// The address a URL names. rediss:// (TLS) is refused: the client library
// this relay is built with has no TLS.
std::expected<Address, std::string> parse_url(std::string_view url);

}  // namespace relay::redis
