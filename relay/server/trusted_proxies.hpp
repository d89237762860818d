// The reverse proxies whose X-Forwarded-For the relay believes. A client
// anywhere can send that header; only a connection from one of these
// addresses has it taken as the client's address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace relay {

class TrustedProxies {
public:
    // Loopback only (127.0.0.0/8 and ::1): a proxy on the relay's own machine,
    // the way the relay is put behind nginx or Caddy.
    TrustedProxies();

    // "ADDR" or "ADDR/BITS", IPv4 or IPv6, one per entry; none: loopback only.
    static std::expected<TrustedProxies, std::string> parse(std::span<const std::string> entries);

    // An IPv4 peer reached over an IPv6 socket (::ffff:a.b.c.d) counts as its IPv4 address.
    bool contains(const boost::asio::ip::address& peer) const;

private:
    using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;
    std::vector<Network> networks_;
};

}  // namespace relay
