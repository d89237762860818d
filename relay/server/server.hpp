// The socket side of the relay: accepts connections (TLS or plain), reads
// requests with a timeout on every step, hands them to the Handler, holds
// polls open until a command or the hold time arrives, and sweeps expired
// sessions. Everything runs on one io_context thread, Redis's connections too
// when the sessions are kept there.
#pragma once

#include "connection_table.hpp"
#include "handler.hpp"
#include "client.hpp"
#include "held_polls.hpp"
#include "sessions.hpp"
#include "store.hpp"
#include "transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace relay {

struct ServerConfig {
    StoreLimits store;
    std::filesystem::path state_dir;  // empty: sessions live in memory only
    // redis://[user:password@]host:port/db: sessions kept in Redis, shared
    // with every relay that uses the same Redis and the same key; empty: in
    // this relay's memory (and its state folder).
    std::string redis_url;
    // The key every relay sharing a Redis derives tokens from: this file, or
    // else the state folder's key.
    std::filesystem::path key_file;
    redis::LinkOptions redis_link;
    HandlerConfig handler;  // public_origin may be left empty and set once listen() has found the port
    bool trust_proxy = false;
    std::size_t max_connections = 1000;
    // Open connections one client address (an IPv6 /64) may hold; 0: no limit.
    // Not applied with trust_proxy, where every connection comes from the proxy.
    std::size_t max_connections_per_address = 32;
    // A refused connection is logged at most once per address in this time.
    std::chrono::milliseconds refusal_log_interval{60'000};
    std::size_t header_limit = 8 * 1024;  // request line and header fields
    std::size_t body_limit = 1024;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds header_timeout{10'000};  // first request of a connection
    std::chrono::milliseconds idle_timeout{30'000};    // between requests of a kept-alive connection
    std::chrono::milliseconds body_timeout{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::chrono::milliseconds sweep_interval{15'000};
};

class Server {
public:
    // `tls` null: plain HTTP. `log` receives one line per event; never a secret.
    Server(ServerConfig config, std::shared_ptr<net::ssl::context> tls, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns the bound endpoint (port 0 picks a free one).
    std::expected<tcp::endpoint, std::string> listen(const std::string& host, std::uint16_t port);
    void set_public_origin(std::string origin);
    // Serves until stop(); call listen() first.
    void run();
    // Safe from any thread.
    void stop();

    // With sessions in Redis: connects, and waits until Redis answers or
    // `limit` has passed. Call before run(); nothing to do for sessions in memory.
    std::expected<void, std::string> open_store(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    net::io_context& io() { return *io_; }
    // The sessions in this relay's memory; only without Redis.
    const Store& store() const { return *store_; }
    bool shared_store() const { return redis_ != nullptr; }

    // How many polls are being held open right now. Safe from any thread
    // while run() is serving; for monitoring and tests.
    std::size_t held_polls();
    // How many phone requests (status requests, commands) wait for a delivery
    // right now; likewise.
    std::size_t held_phone_requests();

    // Open connections right now, and how many from `address`; likewise.
    std::size_t open_connections();
    std::size_t open_connections(const std::string& address);

private:
    struct Slot;

    Task<void> accept_loop();
    Task<void> sweep_loop();
    Task<void> serve(Socket socket, std::unique_ptr<Slot> slot);
    Task<void> serve_requests(Transport& connection, const std::string& peer, Slot& slot);
    void refused(const std::string& group, const std::string& reason);
    // Hands a request to the handler and lays out its reply in `out`; or
    // returns the poll to hold. Nothing it builds outlives the call, so no
    // response is kept in a connection's coroutine frame while a poll waits.
    struct Outcome {
        std::optional<HeldPoll> hold;
        bool close = false;
    };
    // When the sessions answer later (Redis), `later` is set instead: wait
    // for it, then call settle(). Nothing is awaited on the path where they
    // answer at once, so a connection's coroutine frame stays as small as it
    // was for the relay's memory alone.
    struct Later;
    Outcome respond(const Request& request, const std::string& peer, std::string& out,
                    std::shared_ptr<Later>& later);
    // Lays out the answer to a held poll that ended; returns whether the
    // connection closes after it (or sets `later`, as above).
    bool answer(const HeldPoll& poll, HeldPolls::End end, std::string& out, std::shared_ptr<Later>& later);
    // Asks the handler; the reply, or `later` set when it will come later.
    template <class Ask>
    std::optional<Reply> ask(Ask ask, std::shared_ptr<Later>& later);
    Task<void> wait_for(std::shared_ptr<Later> later);
    // A reply that came later; a 503 when the relay stopped first.
    static Reply reply_of(Later& later);
    Outcome settle(Reply reply, bool keep_alive, std::string& out);
    bool settle_poll(Reply reply, bool keep_alive, std::string& out);
    void on_redis_state(const char* what, bool up, const std::string& why);
    void on_redis_message(const std::string& channel, const std::string& payload);
    void write_log(std::string_view line);

    ServerConfig config_;
    std::shared_ptr<net::ssl::context> tls_;
    std::ostream& log_;
    std::unique_ptr<Store> store_;  // sessions in memory; null with Redis
    std::unique_ptr<redis::Client> redis_;
    std::unique_ptr<redis::Subscriber> redis_events_;
    std::unique_ptr<Sessions> sessions_;
    std::unique_ptr<Handler> handler_;
    // Whether every answer carries Strict-Transport-Security: it reaches the
    // browser over TLS, ours or a proxy's in front of us.
    bool hsts_ = false;
    ConnectionTable connections_;
    RefusalLog refusals_;
    HeldPolls held_;
    // Last member: destroying it first destroys every suspended connection,
    // while the members those connections use are still alive.
    std::unique_ptr<net::io_context> io_;
    std::unique_ptr<Acceptor> acceptor_;
    std::unique_ptr<Timer> sweep_timer_;
};

}  // namespace relay
