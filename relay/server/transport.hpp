// One client connection's bytes, plain or TLS, over a non-blocking socket.
//
// OpenSSL reads and writes the socket itself, so a record goes from the
// kernel straight into OpenSSL and nothing is copied through buffers of our
// own; a connection waits for readiness only when a call would block. While
// a poll is held the TLS read and write buffers can be given back, so an
// idle connection keeps only OpenSSL's connection state.
//
// One deadline covers whatever the connection waits for. Moving it later
// costs nothing: its timer wakes at the old time, sees the new one and sleeps
// again. Once it has passed, the socket's waits are cancelled and expired()
// says why.
#pragma once

// Asio's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Everything runs on one io_context: its concrete executor spares every
// operation the cost of a type-erased one.
using Executor = net::io_context::executor_type;
template <class T>
using Task = net::awaitable<T, Executor>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

class Transport {
public:
    using Clock = std::chrono::steady_clock;
    using error_code = boost::system::error_code;

    // What a call that could not finish waits for before it is made again.
    enum class Want { nothing, read, write };

    // `tls` null: plain bytes.
    Transport(Socket socket, SSL_CTX* tls);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    Socket& socket() { return socket_; }

    // The calls below never block. Each either finishes (Want::nothing, `ec`
    // set on failure) or says what to wait for. Errors: net::error::eof at a
    // clean end, net::ssl::error::stream_truncated when a TLS peer closed
    // without saying so, or what the system or OpenSSL reported.
    Want handshake(error_code& ec);
    Want read(char* data, std::size_t size, std::size_t& got, error_code& ec);
    Want write(const char* data, std::size_t size, std::size_t& put, error_code& ec);

    // Waits until the socket is ready for `want`; the error is
    // beast::error::timeout once the deadline has passed.
    Task<void> wait(Want want, error_code& ec);
    Task<void> complete_handshake(error_code& ec);
    Task<void> write_all(const char* data, std::size_t size, error_code& ec);
    // Ends the connection politely: TLS close_notify (and the peer's answer,
    // read until the deadline), then the end of the sending side.
    Task<void> close();

    // Deadlines for the waits to come.
    void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
    void expires_never() { expires_at(Clock::time_point::max()); }
    bool expired() const { return watch_->expired; }

    // Gives back the TLS record buffers while nothing is being read or
    // written; OpenSSL makes new ones on the next read or write.
    void release_buffers();

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    // The deadline, shared with its timer's handler: a timer that has just
    // fired may run its handler after the connection is gone.
    struct Watch {
        explicit Watch(const Executor& executor) : timer(executor) {}
        Timer timer;
        Clock::time_point deadline = Clock::time_point::max();
        bool armed = false;
        bool expired = false;
    };
    void expires_at(Clock::time_point t);
    static void arm(const std::shared_ptr<Watch>& watch, Socket& socket, Clock::time_point t);
    Want tls_failure(int ret, error_code& ec);

    Socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::shared_ptr<Watch> watch_;
    bool broken_ = false;  // a fatal TLS error: no close_notify may follow
public:
    // Read by the socket BIO; public only for it.
    struct Io {
        int fd = -1;
        bool drained = false;  // the last read found less than it had room for
        bool eof = false;
        int error = 0;
    } io_;
};

}  // namespace relay
