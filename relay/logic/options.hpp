// The relay's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

struct Options {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8443;
    std::string public_origin;  // empty: made from the listening address
    std::string tls_cert;
    std::string tls_key;
    std::string state_dir;  // empty: sessions live in memory only
    std::string redis_url;  // empty: sessions live in this relay (and its state folder)
    std::string key_file;   // the key shared by relays using one Redis
    std::string redis_password_file;  // Redis's password, kept out of the command line
    // HOST[:PORT] of the sentinels that name Redis's primary; empty: --redis names the server
    std::vector<std::string> redis_sentinels;
    // Replicas a tap must reach before it is acknowledged; -1: 1 with sentinels, else 0
    int redis_replicas = -1;
    std::uint64_t redis_replica_wait_ms = 100;
    std::uint64_t session_ttl_s = 4 * 60 * 60;
    std::uint64_t hold_s = 20;
    bool trust_proxy = false;
    // ADDR[/BITS] of the proxies whose X-Forwarded-For is believed; empty: loopback.
    std::vector<std::string> trusted_proxies;
    std::size_t max_sessions = 10000;
    std::size_t max_connections = 1000;
    std::size_t max_connections_per_address = 32;  // 0: no limit
    std::size_t max_connections_per_session = 10;  // 0: no limit
    std::uint32_t sessions_per_minute = 20;
    std::uint32_t pair_failures_per_minute = 10;
    std::size_t open_sessions_per_address = 50;
    std::uint64_t first_poll_s = 60;
    std::uint32_t pair_failures_per_hour = 0;  // 0: derived from max_sessions and session_ttl_s
    std::uint32_t phones_per_code = 3;
    std::uint64_t command_max_age_s = 5;
    std::size_t frame_bytes = 131072;        // one slide message for a phone
    std::uint64_t frames_bytes = 67108864;   // every phone's latest message together
    bool help = false;

    bool tls() const { return !tls_cert.empty(); }
};

// The longest a poll may be held: the companion gives up on a request after 45 s.
inline constexpr std::uint64_t max_hold_s = 40;

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);
std::string usage();

bool is_loopback_host(std::string_view host);
// "http(s)://host[:port]" with no path, query or fragment.
bool is_origin(std::string_view origin);
// The origin that clients reach a listener on, for when none is given.
std::string default_origin(const Options& options, std::uint16_t bound_port);

}  // namespace relay
