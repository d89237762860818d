/*
 * Turns the command line into an Options value, or into one message about the first thing wrong
 * with it. The arguments are read once from left to right, and each value is checked by itself as
 * it is stored. Rules that tie several options together are checked after the last argument, so
 * they hold in whatever order the options were given. Nothing is opened, resolved or connected to
 * here: file names, proxy addresses and Redis names stay text for later code. The default origin
 * is built separately, since it needs the port that was really bound.
 */
#include "logic/options.hpp"

#include "logic/text.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

namespace relay {
namespace {

// Splits "[::1]:8443" into host ::1 and port 8443. `out` is written only once both halves are
// good, so a refused value leaves it as it was.
std::expected<void, std::string> parse_listen(std::string_view text, Options& out) {
    // The last colon is the one before the port; an IPv6 address has others before it. A colon in
    // first place means the host is missing, as in ":8443".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("--listen needs HOST:PORT");
    std::string_view host = text.substr(0, colon);
    // The host is kept without brackets, the form is_loopback_host() compares with;
    // default_origin() puts them back. "[]" becomes empty here and is refused below.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    // Port 0 is let through: it asks the system to pick a free port when the socket is bound.
    const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 0, 65535);
    if (host.empty() || !port) return std::unexpected("--listen needs HOST:PORT, got '" + std::string(text) + "'");
    out.listen_host = std::string(host);
    out.listen_port = *port;
    return {};
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

bool is_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("https://")) rest = origin.substr(8);
    else if (origin.starts_with("http://")) rest = origin.substr(7);
    else return false;
    // These characters would begin a path, a query, a fragment or the host after a user name, or
    // are a space or backslash; none of them belongs in an origin.
    return !rest.empty() && rest.find_first_of("/?#@ \\") == std::string_view::npos;
}

std::string default_origin(const Options& o, std::uint16_t bound_port) {
    std::string host = o.listen_host;
    // Without brackets the colons of an IPv6 address could not be told from the one before the
    // port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(o.tls() ? "https://" : "http://") + host + ":" + std::to_string(bound_port);
}

// Apart from the longest hold, the numbers in this text are written by hand. A default or a limit
// changed elsewhere has to be changed here too.
std::string usage() {
    std::ostringstream out;
    out << "Usage: vavezev-relay [options]\n"
           "The relay that a presenter's phone and the desktop companion meet on.\n\n"
           "  --listen HOST:PORT         address to listen on (default 127.0.0.1:8443; port 0 picks one)\n"
           "  --public-origin ORIGIN     https://host[:port] that phones reach this relay at; builds\n"
           "                             each session's remote URL (default: the listening address)\n"
           "  --tls-cert FILE            PEM certificate chain; with --tls-key, serve HTTPS\n"
           "  --tls-key FILE             PEM private key of that certificate\n"
           "                             without both, plain HTTP, allowed on a loopback address only\n"
           "                             (behind a reverse proxy that holds the certificate)\n"
           "  --redis URL                keep the sessions in Redis (redis://[user:password@]host:port/db),\n"
           "                             shared by every relay started with the same Redis and key;\n"
           "                             the relay exits when Redis cannot be reached at its start;\n"
           "                             a password here is visible to every user of the machine\n"
           "  --redis-password-file FILE Redis's password (for the URL's user), in a file only the\n"
           "                             relay's user may read; by default $CREDENTIALS_DIRECTORY/\n"
           "                             redis-password when systemd hands one over\n"
           "  --redis-sentinel HOST[:PORT]\n"
           "                             a Redis Sentinel to ask for the primary (repeat for each;\n"
           "                             port 26379 by default); --redis then names the primary as the\n"
           "                             sentinels know it (redis://[user@]NAME/db), and the relay\n"
           "                             follows it to a new one after a failover\n"
           "  --redis-replicas N         replicas that must have a tap before the phone is told it is\n"
           "                             stored, and a taken tap before the computer gets it (default\n"
           "                             1 with --redis-sentinel, else 0)\n"
           "  --redis-replica-wait MS    the longest that is waited for them (default 100); then the\n"
           "                             tap goes on, kept by the primary alone\n"
           "  --key-file FILE            the key (32 bytes, mode 0600) that tokens are derived from,\n"
           "                             the same file for every relay sharing a Redis (made when\n"
           "                             missing); without it, the state folder's key\n"
           "  --state-dir DIR            keep the relay's key and a list of its sessions in DIR (made\n"
           "                             private to the relay's user), so that sessions live on when\n"
           "                             the relay is restarted; without it they live in memory only\n"
           "  --session-ttl SECONDS      lifetime of a session (default 14400, 4 hours)\n"
           "  --hold SECONDS             how long a poll may wait for a command (default 20, 0 answers\n"
           "                             at once, at most "
        << max_hold_s
        << ")\n"
           "  --trust-proxy              take the client address from X-Forwarded-For, on connections\n"
           "                             from a reverse proxy on this machine (loopback) only\n"
           "  --trusted-proxy ADDR[/BITS]\n"
           "                             take it on connections from this address or network instead\n"
           "                             of loopback (repeat for several; implies --trust-proxy)\n"
           "  --max-sessions N           live sessions at most (default 10000)\n"
           "  --max-connections N        open connections at most (default 1000)\n"
           "  --max-connections-per-address N\n"
           "                             open connections one client address (IPv6: its /64) may\n"
           "                             hold until a held request charges them to its session\n"
           "                             (default 32, 0 for no limit; not applied to a trusted\n"
           "                             proxy, whose connections carry many clients)\n"
           "  --max-connections-per-session N\n"
           "                             open connections one session's held requests may hold;\n"
           "                             past it the session's oldest is answered now (default 10:\n"
           "                             the computer's poll and three requests of each of 3 phones;\n"
           "                             0 for no limit)\n"
           "  --sessions-per-minute N    sessions one client address may create a minute (default 20)\n"
           "  --pair-failures-per-minute N\n"
           "                             wrong pairing codes one client address may try a minute\n"
           "                             (default 10); an IPv6 address counts with its whole /48\n"
           "  --open-sessions-per-address N\n"
           "                             sessions one client address may hold open at once (default 50);\n"
           "                             when the relay is full, the address holding the most sessions\n"
           "                             loses its oldest to an address holding fewer\n"
           "  --first-poll SECONDS       a session whose computer has not polled it by then ends\n"
           "                             (default 60)\n"
           "  --pair-failures-per-hour N\n"
           "                             wrong pairing codes all client addresses together may try an\n"
           "                             hour; once spent, pairing by code pauses for everyone until the\n"
           "                             hour is over (QR codes keep working). Default: the most that\n"
           "                             keeps the expected number of guessed codes per session lifetime\n"
           "                             below 0.01 with --max-sessions live sessions\n"
           "  --phones-per-code N        phones one pairing code may pair (default 3)\n"
           "  --command-max-age SECONDS  a tap the computer has not taken this long is dropped and the\n"
           "                             phone told so (default 5)\n"
           "  --frame-bytes N            the largest slide message the computer may leave for a phone\n"
           "                             (default 131072)\n"
           "  --frames-bytes N           slide messages the relay keeps for all phones together, at most\n"
           "                             (default 67108864); past it, new ones are refused until\n"
           "                             sessions end\n"
           "  --help                     show this text\n";
    return out.str();
}

// `args` must not include the program's name, as its first element is already read as an option.
// An option given twice keeps its last value, except for the trusted proxies and the sentinels,
// which collect.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        // Returns at once, before the rules that tie options together, so help can be had from an
        // otherwise incomplete command line. A bad argument ahead of it is still reported first.
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        // Takes no value, so it is handled before the code below that consumes the next argument.
        if (flag == "--trust-proxy") {
            o.trust_proxy = true;
            continue;
        }
        // Each option that takes a value. A new one needs its name here and a branch in the chain
        // below; with either missing it is reported as unknown.
        static constexpr std::string_view valued[] = {
            "--listen", "--public-origin", "--tls-cert", "--tls-key", "--session-ttl", "--hold", "--max-sessions",
            "--max-connections", "--max-connections-per-address", "--max-connections-per-session",
            "--sessions-per-minute", "--pair-failures-per-minute", "--state-dir", "--redis", "--redis-password-file",
            "--redis-sentinel", "--redis-replicas", "--redis-replica-wait",
            "--key-file", "--open-sessions-per-address",
            "--first-poll", "--trusted-proxy",
            "--pair-failures-per-hour", "--phones-per-code", "--command-max-age", "--frame-bytes", "--frames-bytes"};
        // The name is checked before its value is looked for, so a misspelt option at the end is
        // called unknown rather than said to lack a value.
        if (std::find(std::begin(valued), std::end(valued), flag) == std::end(valued)) {
            return std::unexpected("unknown option " + std::string(flag) + " (see --help)");
        }
        if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + " needs a value (see --help)");
        // Steps past the value so that the loop does not read it as an option. Whatever comes next
        // is taken, even if it begins with dashes.
        const std::string_view value = args[++i];
        // Holds references to this round's flag and value, so it is for use within the round only.
        const auto bad = [&] { return std::unexpected("bad value for " + std::string(flag) + ": '" + std::string(value) + "'"); };
        constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
        if (flag == "--listen") {
            if (auto r = parse_listen(value, o); !r) return std::unexpected(r.error());
        } else if (flag == "--public-origin") {
            if (!is_origin(value)) return std::unexpected("--public-origin needs http(s)://host[:port] with no path");
            o.public_origin = std::string(value);
        } else if (flag == "--trusted-proxy") {
            // The address itself is read where addresses are (relay/server).
            if (value.empty()) return bad();
            // Added to the list, so repeating the option names several proxies. It also turns
            // trust_proxy on, which makes a separate --trust-proxy unnecessary, before or after
            // it.
            o.trusted_proxies.emplace_back(value);
            o.trust_proxy = true;
        } else if (flag == "--tls-cert") {
            o.tls_cert = std::string(value);
        } else if (flag == "--tls-key") {
            o.tls_key = std::string(value);
        } else if (flag == "--redis") {
            // An empty value is refused because an empty redis_url means "not given" in the checks
            // after the loop. A shell variable that was never set would otherwise start the relay
            // without Redis.
            if (value.empty()) return bad();
            o.redis_url = std::string(value);
        } else if (flag == "--redis-password-file") {
            if (value.empty()) return bad();
            o.redis_password_file = std::string(value);
        } else if (flag == "--redis-sentinel") {
            // Read where Redis addresses are (relay/redis).
            if (value.empty()) return bad();
            // Each use adds one sentinel, in the order given.
            o.redis_sentinels.emplace_back(value);
        } else if (flag == "--redis-replicas") {
            // Zero is a real choice here, not the same as leaving the option out: unset is a
            // negative number, as the check after the loop relies on.
            const auto v = parse_number<int>(value, 0, 100);
            if (!v) return bad();
            o.redis_replicas = *v;
        } else if (flag == "--redis-replica-wait") {
            // In milliseconds, so up to one minute. Zero is refused; to wait for no replica, the
            // number of replicas is set to 0 instead.
            const auto v = parse_number<std::uint64_t>(value, 1, 60'000);
            if (!v) return bad();
            o.redis_replica_wait_ms = *v;
        } else if (flag == "--key-file") {
            if (value.empty()) return bad();
            o.key_file = std::string(value);
        } else if (flag == "--state-dir") {
            if (value.empty()) return bad();
            o.state_dir = std::string(value);
        } else if (flag == "--session-ttl") {
            // At most a week, 604800 seconds.
            const auto v = parse_number<std::uint64_t>(value, 1, 7 * 24 * 60 * 60);
            if (!v) return bad();
            o.session_ttl_s = *v;
        } else if (flag == "--hold") {
            // Zero is allowed and makes polls answer at once. The upper bound is the same constant
            // the help text prints, so the two cannot drift apart.
            const auto v = parse_number<std::uint64_t>(value, 0, max_hold_s);
            if (!v) return bad();
            o.hold_s = *v;
        } else if (flag == "--max-sessions") {
            const auto v = parse_number<std::size_t>(value, 1, 10'000'000);
            if (!v) return bad();
            o.max_sessions = *v;
        } else if (flag == "--max-connections") {
            // Starts at 1, unlike the two limits below, where 0 is accepted and stands for no
            // limit.
            const auto v = parse_number<std::size_t>(value, 1, 1'000'000);
            if (!v) return bad();
            o.max_connections = *v;
        } else if (flag == "--max-connections-per-address") {
            const auto v = parse_number<std::size_t>(value, 0, 1'000'000);
            if (!v) return bad();
            o.max_connections_per_address = *v;
        } else if (flag == "--max-connections-per-session") {
            const auto v = parse_number<std::size_t>(value, 0, 1'000'000);
            if (!v) return bad();
            o.max_connections_per_session = *v;
        } else if (flag == "--sessions-per-minute") {
            // With no smaller bound of its own, the value is limited by the 32-bit field it is
            // stored in.
            const auto v = parse_number<std::uint32_t>(value, 1, u32max);
            if (!v) return bad();
            o.sessions_per_minute = *v;
        } else if (flag == "--pair-failures-per-minute") {
            const auto v = parse_number<std::uint32_t>(value, 1, u32max);
            if (!v) return bad();
            o.pair_failures_per_minute = *v;
        } else if (flag == "--open-sessions-per-address") {
            const auto v = parse_number<std::size_t>(value, 1, 10'000'000);
            if (!v) return bad();
            o.open_sessions_per_address = *v;
        } else if (flag == "--first-poll") {
            // At most a day, 86400 seconds.
            const auto v = parse_number<std::uint64_t>(value, 1, 24 * 60 * 60);
            if (!v) return bad();
            o.first_poll_s = *v;
        } else if (flag == "--pair-failures-per-hour") {
            const auto v = parse_number<std::uint32_t>(value, 1, u32max);
            if (!v) return bad();
            o.pair_failures_per_hour = *v;
        } else if (flag == "--phones-per-code") {
            const auto v = parse_number<std::uint32_t>(value, 1, 1000);
            if (!v) return bad();
            o.phones_per_code = *v;
        } else if (flag == "--command-max-age") {
            // At most an hour, 3600 seconds.
            const auto v = parse_number<std::uint64_t>(value, 1, 60 * 60);
            if (!v) return bad();
            o.command_max_age_s = *v;
        } else if (flag == "--frame-bytes") {
            // From 1 KiB to 16 MiB, which is 16777216 bytes, for a single message. How it relates
            // to the total for all phones is checked after the loop, when both values are final.
            const auto v = parse_number<std::size_t>(value, 1024, 16 * 1024 * 1024);
            if (!v) return bad();
            o.frame_bytes = *v;
        } else if (flag == "--frames-bytes") {
            // The bound is 2 to the power of 40 bytes, 1 TiB. The 1 is made 64 bits wide first,
            // since shifting a 32-bit int that far is undefined.
            const auto v = parse_number<std::uint64_t>(value, 1024, std::uint64_t{1} << 40);
            if (!v) return bad();
            o.frames_bytes = *v;
        } else {
            // Reached by a name that stands in the list above but has no branch in this chain.
            return std::unexpected("unknown option " + std::string(flag) + " (see --help)");
        }
    }
    // From here on options are compared with each other, which has to wait for the loop's end:
    // --redis may come after the options that depend on it.
    if (!o.redis_password_file.empty() && o.redis_url.empty()) {
        return std::unexpected("--redis-password-file goes with --redis");
    }
    // A replica count of 0 or more means the option was given, so even an explicit 0 is refused
    // without --redis.
    if (o.redis_url.empty() && (!o.redis_sentinels.empty() || o.redis_replicas >= 0)) {
        return std::unexpected("--redis-sentinel and --redis-replicas go with --redis");
    }
    // True when exactly one of the two is set. Both together give HTTPS and neither gives plain
    // HTTP, which the last check restricts.
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        return std::unexpected("--tls-cert and --tls-key go together");
    }
    // Defaults count as well: --frames-bytes 65536 by itself is refused, as it is less than the
    // default 131072 for one message. Otherwise a message of the permitted size could never be
    // stored.
    if (o.frames_bytes < o.frame_bytes) return std::unexpected("--frames-bytes must hold at least one --frame-bytes");
    if (!o.tls() && !is_loopback_host(o.listen_host)) {
        return std::unexpected("plain HTTP is only served on a loopback address; give --tls-cert and --tls-key "
                               "or listen on 127.0.0.1 behind a reverse proxy");
    }
    return o;
}

}  // namespace relay
