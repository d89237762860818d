// vavezev-relay: the service that a presenter's phone and the desktop
// companion meet on.
#include "logic/options.hpp"
#include "logic/secrets.hpp"
#include "program.hpp"
#include "redis/address.hpp"
#include "server/tls_context.hpp"
#include "server/trusted_proxies.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Options, the Redis address with its password, and the proxy list are settled before the server
// is built; then the store, the listener and the event loop follow in that order. The exit status
// is 2 for a command line that cannot be used, 1 for something that failed while starting or
// running, and 0 after the help text or a normal stop.
int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto options = relay::parse_options(args);
    if (!options) {
        std::cerr << "vavezev-relay: " << options.error() << '\n';
        return 2;
    }
    if (options->help) {
        std::cout << relay::usage();
        return 0;
    }
    std::optional<relay::redis::Address> redis;
    // Without a Redis URL `redis` stays unset, which later selects sessions in memory; the
    // sentinel and password options are not looked at here in that case.
    if (!options->redis_url.empty()) {
        auto url = relay::redis::parse_url(options->redis_url);
        if (!url) {
            std::cerr << "vavezev-relay: --redis: " << url.error() << '\n';
            return 2;
        }
        redis = std::move(*url);
        // One malformed sentinel ends the start, even when others could be used. The order given
        // is kept, and the link goes round the list in that order.
        for (const auto& text : options->redis_sentinels) {
            auto sentinel = relay::redis::parse_endpoint(text);
            if (!sentinel) {
                std::cerr << "vavezev-relay: --redis-sentinel " << text << ": " << sentinel.error() << '\n';
                return 2;
            }
            redis->sentinels.push_back(std::move(*sentinel));
        }
        // A password on the command line is in every user's process list.
        std::filesystem::path password_file = options->redis_password_file;
        // The handed credential is looked up only when neither the options nor the URL gave a
        // password, so it cannot clash with one written in the URL.
        if (password_file.empty() && redis->password.empty()) {
            password_file = relay::handed_credential("redis-password").value_or(std::filesystem::path());
        }
        if (!password_file.empty()) {
            // Only a file named in the options can meet a URL password here, because the lookup
            // above is skipped once the URL has one.
            if (!redis->password.empty()) {
                std::cerr << "vavezev-relay: the Redis password is given both in --redis and in "
                             "--redis-password-file; keep only the file\n";
                return 2;
            }
            auto password = relay::read_secret_file(password_file);
            if (!password) {
                std::cerr << "vavezev-relay: Redis password: " << password.error() << '\n';
                return 1;
            }
            redis->password = std::move(*password);
        } else if (!redis->password.empty()) {
            std::cerr << "vavezev-relay: warning: the Redis password in --redis can be read by every user of "
                         "this machine (in the process list); give it with --redis-password-file instead\n";
        } else if (!redis->user.empty()) {
            // An empty password means no AUTH is sent, so the user name would go unused without a
            // word; the start is refused instead.
            std::cerr << "vavezev-relay: --redis names the user " << redis->user
                      << " without a password: give it with --redis-password-file\n";
            return 2;
        }
    }
    // The list is checked whether or not trust_proxy is set, so a malformed entry ends the start
    // either way.
    const auto proxies = relay::TrustedProxies::parse(options->trusted_proxies);
    if (!proxies) {
        std::cerr << "vavezev-relay: " << proxies.error() << '\n';
        return 2;
    }

    try {
        // Stays null when TLS is not asked for; the server then gets no context, and the listening
        // line below says http instead of https.
        std::shared_ptr<boost::asio::ssl::context> tls;
        if (options->tls()) {
            auto ctx = relay::make_tls_context(options->tls_cert, options->tls_key);
            if (!ctx) {
                std::cerr << "vavezev-relay: " << ctx.error() << '\n';
                return 1;
            }
            tls = *ctx;
        }

        relay::RelayConfig config;
        // The options count in seconds and the store in milliseconds: 90 s becomes 90,000. The
        // other `_s` options below are converted in the same way.
        config.store.session_ttl_ms = options->session_ttl_s * 1000;
        config.store.max_sessions = options->max_sessions;
        config.store.sessions_per_client_per_minute = options->sessions_per_minute;
        config.store.pair_failures_per_client_per_minute = options->pair_failures_per_minute;
        config.store.open_sessions_per_client = options->open_sessions_per_address;
        config.store.first_poll_ms = options->first_poll_s * 1000;
        config.store.pair_failures_per_hour = options->pair_failures_per_hour;
        config.store.phones_per_code = options->phones_per_code;
        config.store.command_max_age_ms = options->command_max_age_s * 1000;
        // Must be set before idle_companion_ms, which is worked out from it: a hold of 25 s gives
        // 50,000 ms, while one of 3 s would give 6,000 and is raised to the floor of 10,000.
        config.handler.hold_ms = options->hold_s * 1000;
        // About twice the hold: a live companion has a poll waiting or has
        // just had one answered (without held polls it polls every 350 ms).
        config.store.idle_companion_ms = std::max<std::uint64_t>(2 * config.handler.hold_ms, 10'000);
        config.slides.frame_bytes = options->frame_bytes;
        config.slides.frames_bytes = options->frames_bytes;
        config.trust_proxy = options->trust_proxy;
        config.trusted_proxies = *proxies;
        config.state_dir = options->state_dir;
        config.redis = redis;
        if (redis) {
            // A negative count means that none was chosen: the default is then 0 for a single
            // server and 1 with sentinels, where a failover can promote a replica. An explicit 0
            // is kept even with sentinels.
            config.redis_replication.replicas = options->redis_replicas >= 0 ? static_cast<unsigned>(options->redis_replicas)
                                                                             : (redis->sentinels.empty() ? 0 : 1);
            config.redis_replication.wait = std::chrono::milliseconds(options->redis_replica_wait_ms);
        }
        config.key_file = options->key_file;
        config.max_connections = options->max_connections;
        config.max_connections_per_address = options->max_connections_per_address;
        config.max_connections_per_session = options->max_connections_per_session;

        // The maker from sessions_for reads `config` by reference while the server is being built,
        // so every field it uses has to be filled in above. If it throws, the catch below prints
        // the reason and exits with 1.
        relay::Server server(config, relay::sessions_for(config), tls, std::cerr);
        // The Redis store is opened before the port is bound, so a relay that cannot use its Redis
        // stops without having listened for clients.
        if (config.redis) {
            if (const auto opened = server.open_store(); !opened) {
                std::cerr << "vavezev-relay: cannot use Redis: " << opened.error() << '\n';
                return 1;
            }
            std::cerr << "vavezev-relay: sessions kept in Redis at " << config.redis->where()
                      << '\n';
        } else if (!config.state_dir.empty()) {
            // memory_store cannot return null in this branch: config.redis is empty, so
            // sessions_for made a MemoryHome.
            const auto n = relay::memory_store(server)->restored();
            std::cerr << "vavezev-relay: " << n << (n == 1 ? " session" : " sessions") << " read back from "
                      << config.state_dir.string() << '\n';
        }
        const auto bound = server.listen(options->listen_host, options->listen_port);
        if (!bound) {
            std::cerr << "vavezev-relay: " << bound.error() << '\n';
            return 1;
        }
        // The default origin needs the port that was really bound, so this has to come after
        // listen(): with port 0 the system picks the number.
        const auto origin = options->public_origin.empty()
                                ? relay::default_origin(*options, bound->port())
                                : options->public_origin;
        server.set_public_origin(origin);

        boost::asio::signal_set signals(server.io(), SIGINT, SIGTERM);
        // Capturing the server by reference works because `signals` is declared after it and so
        // destroyed first. A wait that is cancelled arrives with an error set and must not be
        // taken for a signal.
        signals.async_wait([&server](const boost::system::error_code& ec, int) {
            if (!ec) server.stop();
        });
        // Scripts and tests read the port from this line when they asked for port 0.
        // Written in one piece: std::cerr is unbuffered, and a reader must never
        // see the address without its port.
        const std::string host = bound->address().is_v6() ? "[" + bound->address().to_string() + "]"
                                                          : bound->address().to_string();
        const std::string listening = std::string("vavezev-relay: listening on ") + (tls ? "https" : "http") +
                                      "://" + host + ':' + std::to_string(bound->port()) + ", public origin " +
                                      origin + '\n';
        std::cerr << listening << std::flush;
        // By default, writing to a socket whose peer has gone can raise SIGPIPE and end the whole
        // process; ignored, it becomes an ordinary write error on that one connection.
        std::signal(SIGPIPE, SIG_IGN);
        server.run();
        std::cerr << "vavezev-relay: stopped" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vavezev-relay: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
