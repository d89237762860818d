/*
 * Decides whether a peer address lies in one of a set of IPv4 and IPv6 networks. parse() builds
 * the set from text entries, and contains() searches it. Networks are held in canonical form, host
 * bits cleared, so that membership becomes a plain equality test. One malformed entry fails the
 * whole parse.
 */
#include "server/trusted_proxies.hpp"

#include <boost/system/error_code.hpp>

#include <charconv>
#include <string_view>

namespace relay {
namespace ip = boost::asio::ip;

TrustedProxies::TrustedProxies()
    : networks_{ip::make_network_v4("127.0.0.0/8"), ip::make_network_v6("::1/128")} {}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(std::span<const std::string> entries) {
    TrustedProxies out;
    if (entries.empty()) return out;
    // Listed entries replace the loopback defaults; loopback then counts only if listed too.
    out.networks_.clear();
    for (const std::string& entry : entries) {
        const auto bad = [&] {
            return std::unexpected("--trusted-proxy needs ADDR or ADDR/BITS, got '" + entry + "'");
        };
        const auto slash = entry.find('/');
        boost::system::error_code ec;
        const auto address = ip::make_address(entry.substr(0, slash), ec);
        if (ec) return bad();
        // An entry without a slash keeps the full length and matches that single address.
        const unsigned max_bits = address.is_v4() ? 32 : 128;
        unsigned bits = max_bits;
        if (slash != std::string::npos) {
            const std::string_view text = std::string_view(entry).substr(slash + 1);
            const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), bits);
            if (text.empty() || err != std::errc{} || end != text.data() + text.size() || bits > max_bits) return bad();
        }
        // The network the address lies in; host bits given by mistake do not widen it.
        if (address.is_v4()) {
            out.networks_.emplace_back(ip::network_v4(address.to_v4(), static_cast<unsigned short>(bits)).canonical());
        } else {
            out.networks_.emplace_back(ip::network_v6(address.to_v6(), static_cast<unsigned short>(bits)).canonical());
        }
    }
    return out;
}

bool TrustedProxies::contains(const ip::address& peer) const {
    ip::address address = peer;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    for (const auto& network : networks_) {
        if (const auto* v4 = std::get_if<ip::network_v4>(&network)) {
            if (address.is_v4() && ip::network_v4(address.to_v4(), v4->prefix_length()).canonical() == *v4) return true;
        } else {
            const auto& v6 = std::get<ip::network_v6>(network);
            if (address.is_v6() && ip::network_v6(address.to_v6(), v6.prefix_length()).canonical() == v6) return true;
        }
    }
    return false;
}

}  // namespace relay
