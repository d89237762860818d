// The socket side of the relay: accepts connections (TLS or plain), reads
// requests with a timeout on every step, hands them to the Handler, holds
// polls open until a command or the hold time arrives, and sweeps expired
// sessions. Everything runs on one io_context thread, the session store's
// connections too when it has any (Redis). Where the sessions are kept is the
// program's choice (main.cpp): the server is handed them.
#pragma once

#include "server/connection_table.hpp"
#include "logic/handler.hpp"
#include "server/held_polls.hpp"
#include "logic/sessions.hpp"
#include "server/transport.hpp"
#include "server/trusted_proxies.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace relay {

struct ServerConfig {
    HandlerConfig handler;  // public_origin may be left empty and set once listen() has found the port
    // Take the client's address from X-Forwarded-For, on connections from
    // `trusted_proxies` only: anyone else can write that header too.
    bool trust_proxy = false;
    TrustedProxies trusted_proxies;  // loopback unless listed
    std::size_t max_connections = 1000;
    // Open connections one client address (an IPv6 /64) may hold; 0: no limit.
    // Not applied to a trusted proxy's connections, which carry many clients,
    // nor to connections that a held request has charged to its session.
    std::size_t max_connections_per_address = 32;
    // Open connections charged to one session by its held requests (the
    // companion's poll, the phones' status requests, taps and fetches); past
    // it, the session's oldest held request is answered now. 0: no limit.
    std::size_t max_connections_per_session = 10;
    // A refused connection is logged at most once per address in this time.
    std::chrono::milliseconds refusal_log_interval{60'000};
    std::size_t header_limit = 8 * 1024;  // request line and header fields
    // Any request's body but a frame's for a phone's slot (takes_frame_body()),
    // which may be as large as the slides' frame_bytes.
    std::size_t body_limit = 1024;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds header_timeout{10'000};  // first request of a connection
    std::chrono::milliseconds idle_timeout{30'000};    // between requests of a kept-alive connection
    std::chrono::milliseconds body_timeout{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::chrono::milliseconds sweep_interval{15'000};
};

// Makes the sessions the server serves, on the server's loop.
using MakeSessions = std::function<std::unique_ptr<SessionHome>(net::io_context&)>;

class Server : private SessionEvents {
public:
    // `tls` null: plain HTTP. `log` receives one line per event; never a secret.
    Server(ServerConfig config, const MakeSessions& make_sessions, std::shared_ptr<net::ssl::context> tls,
           std::ostream& log);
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

    // Connects the session store when it has connections (Redis), and waits
    // until it answers or `limit` has passed. Call before run().
    std::expected<void, std::string> open_store(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    net::io_context& io() { return *io_; }
    SessionHome& sessions() { return *home_; }

    // How many polls are being held open right now. Safe from any thread
    // while run() is serving; for monitoring and tests.
    std::size_t held_polls();
    // How many phone requests (status requests, commands) wait for a delivery,
    // and fetches for a slot's message, right now; likewise.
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
    // Ends a connection named by the table: one waiting for bytes is closed,
    // a held request is answered now and its connection closed after it.
    void let_go(ConnectionTable::Entry& entry, const std::string& why);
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
    // `from_proxy`: the connection comes from a trusted proxy, whose
    // X-Forwarded-For names the client.
    Outcome respond(const Request& request, const std::string& peer, bool from_proxy, std::string& out,
                    std::shared_ptr<Later>& later);
    // Lays out the answer to a held poll that ended; returns whether the
    // connection closes after it (or sets `later`, as above).
    bool answer(const HeldPoll& poll, HeldPolls::End end, std::string& out, std::shared_ptr<Later>& later);
    // Asks the handler; the reply, or `later` set when it will come later.
    template <class Ask>
    std::optional<HandlerReply> ask(Ask ask, std::shared_ptr<Later>& later);
    Task<void> wait_for(std::shared_ptr<Later> later);
    // A reply that came later; a 503 when the relay stopped first.
    static HandlerReply reply_of(Later& later);
    Outcome settle(HandlerReply reply, bool keep_alive, std::string& out);
    bool settle_poll(HandlerReply reply, bool keep_alive, std::string& out);
    void wake(const std::string& session_id) override;
    void delivered(const std::string& session_id, std::uint64_t delivered) override;
    void frame(const std::string& session_id, const std::string& phone, std::uint64_t n) override;
    void link(std::string_view what, bool up, const std::string& why) override;
    void note(std::string_view line) override;
    void write_log(std::string_view line);

    ServerConfig config_;
    std::shared_ptr<net::ssl::context> tls_;
    std::ostream& log_;
    // Made on io_; its connections are closed before io_ goes (closing them
    // hands their waiting commands' failures to the loop).
    std::unique_ptr<SessionHome> home_;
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
