#include "server/transport.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

// GCC 12 reports the coroutine frames of awaitables on a concrete executor as
// freed with a mismatched operator delete; Asio's frame class declares the
// matching operator new and delete together, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay {
namespace {

using error_code = boost::system::error_code;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BioMethodFree {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

auto awaitable(error_code& ec) { return net::redirect_error(net::use_awaitable_t<Executor>{}, ec); }

// A socket BIO of our own: the standard one writes with write(2), which
// raises SIGPIPE on a connection the peer has closed, and does not tell an
// end of stream from an error the way the connection needs.
int bio_write(BIO* bio, const char* data, int size) {
    auto* io = static_cast<Transport::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(io->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_write(bio);
    } else {
        io->error = errno;
    }
    return -1;
}

int bio_read(BIO* bio, char* data, int size) {
    auto* io = static_cast<Transport::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(io->fd, data, static_cast<std::size_t>(size), 0);
    if (n > 0) {
        io->drained = n < size;
        return static_cast<int>(n);
    }
    if (n == 0) {
        io->eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(bio);
    } else {
        io->error = errno;
    }
    return -1;
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO*, int command, long, void*) {
    // Writes go straight to the socket: nothing to flush, nothing pending.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
        std::unique_ptr<BIO_METHOD, BioMethodFree> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket"));
        if (!m || BIO_meth_set_write(m.get(), bio_write) != 1 || BIO_meth_set_read(m.get(), bio_read) != 1 ||
            BIO_meth_set_puts(m.get(), bio_puts) != 1 || BIO_meth_set_ctrl(m.get(), bio_ctrl) != 1 ||
            BIO_meth_set_create(m.get(), bio_create) != 1) {
            throw std::runtime_error("cannot make an OpenSSL socket BIO");
        }
        return m;
    }();
    return method.get();
}

bool would_block(const error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

}  // namespace

Transport::Transport(Socket socket, SSL_CTX* tls)
    : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {
    error_code ec;
    socket_.non_blocking(true, ec);
    io_.fd = socket_.native_handle();
    if (tls == nullptr) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_) throw std::bad_alloc();
    std::unique_ptr<BIO, BioFree> bio(BIO_new(socket_method()));
    if (!bio) throw std::bad_alloc();
    BIO_set_data(bio.get(), &io_);
    // From here on the SSL object owns the BIO, for reading and for writing.
    BIO* owned = bio.release();
    SSL_set_bio(ssl_.get(), owned, owned);
    SSL_set_accept_state(ssl_.get());
    // One read fetches what the socket holds rather than a record header and
    // then its body; what is fetched ahead is read before any wait.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Transport::~Transport() = default;

Transport::Want Transport::tls_failure(int ret, error_code& ec) {
    const int error = SSL_get_error(ssl_.get(), ret);
    Want want = Want::nothing;
    switch (error) {
        case SSL_ERROR_WANT_READ: want = Want::read; break;
        case SSL_ERROR_WANT_WRITE: want = Want::write; break;
        case SSL_ERROR_ZERO_RETURN: ec = net::error::eof; break;
        default: {
            broken_ = true;
            const unsigned long code = ERR_peek_last_error();
            if (io_.error != 0) {
                ec.assign(io_.error, boost::system::system_category());
            } else if (io_.eof) {
                ec = net::ssl::error::stream_truncated;
            } else if (code != 0) {
                ec.assign(static_cast<int>(code), net::error::get_ssl_category());
            } else {
                ec = net::ssl::error::stream_truncated;
            }
        }
    }
    // Nothing may be left for the next call's error check to find.
    ERR_clear_error();
    return want;
}

Transport::Want Transport::handshake(error_code& ec) {
    ec = {};
    if (!ssl_) return Want::nothing;
    const int ret = SSL_do_handshake(ssl_.get());
    return ret == 1 ? Want::nothing : tls_failure(ret, ec);
}

Transport::Want Transport::read(char* data, std::size_t size, std::size_t& got, error_code& ec) {
    ec = {};
    got = 0;
    if (io_.drained && (!ssl_ || SSL_has_pending(ssl_.get()) == 0)) {
        // The last read took less than there was room for: the socket was
        // empty then, and a read now would most likely only say so.
        io_.drained = false;
        return Want::read;
    }
    if (!ssl_) {
        got = socket_.read_some(net::buffer(data, size), ec);
        io_.drained = !ec && got < size;
        if (would_block(ec)) {
            ec = {};
            return Want::read;
        }
        return Want::nothing;
    }
    if (SSL_read_ex(ssl_.get(), data, size, &got) == 1) return Want::nothing;
    return tls_failure(0, ec);
}

Transport::Want Transport::write(const char* data, std::size_t size, std::size_t& put, error_code& ec) {
    ec = {};
    put = 0;
    if (!ssl_) {
        put = socket_.write_some(net::buffer(data, size), ec);
        if (would_block(ec)) {
            ec = {};
            return Want::write;
        }
        return Want::nothing;
    }
    if (SSL_write_ex(ssl_.get(), data, size, &put) == 1) return Want::nothing;
    return tls_failure(0, ec);
}

Task<void> Transport::wait(Want want, error_code& ec) {
    const auto type = want == Want::write ? Socket::wait_write : Socket::wait_read;
    co_await socket_.async_wait(type, awaitable(ec));
    if (watch_->expired) ec = boost::beast::error::timeout;
}

Task<void> Transport::complete_handshake(error_code& ec) {
    for (;;) {
        const Want want = handshake(ec);
        if (want == Want::nothing) co_return;
        co_await wait(want, ec);
        if (ec) co_return;
    }
}

Task<void> Transport::write_all(const char* data, std::size_t size, error_code& ec) {
    while (size > 0) {
        std::size_t put = 0;
        const Want want = write(data, size, put, ec);
        if (ec) co_return;
        data += put;
        size -= put;
        if (want != Want::nothing) {
            co_await wait(want, ec);
            if (ec) co_return;
        }
    }
}

Task<void> Transport::close() {
    error_code ec;
    if (ssl_ && !broken_ && !watch_->expired && SSL_is_init_finished(ssl_.get())) {
        // Our close_notify, then the peer's, so that the peer reads the last
        // reply whole before the connection goes.
        int sent = SSL_shutdown(ssl_.get());
        while (sent < 0) {
            const Want want = tls_failure(sent, ec);
            if (want == Want::nothing) break;
            co_await wait(want, ec);
            if (ec) break;
            sent = SSL_shutdown(ssl_.get());
        }
        // Ours is out; read (and drop) whatever comes before theirs.
        while (sent == 0) {
            char scrap[512];
            std::size_t got = 0;
            const Want want = read(scrap, sizeof scrap, got, ec);
            if (ec) break;
            if (want == Want::nothing) continue;
            co_await wait(want, ec);
            if (ec) break;
        }
    }
    socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void Transport::release_buffers() {
    if (ssl_) SSL_free_buffers(ssl_.get());
}

void Transport::expires_at(Clock::time_point t) {
    watch_->deadline = t;
    if (t == Clock::time_point::max()) return;  // the armed timer will find nothing to do
    if (!watch_->armed || t < watch_->timer.expiry()) arm(watch_, socket_, t);
}

void Transport::arm(const std::shared_ptr<Watch>& watch, Socket& socket, Clock::time_point t) {
    watch->armed = true;
    watch->timer.expires_at(t);
    watch->timer.async_wait([weak = std::weak_ptr<Watch>(watch), &socket](const error_code& ec) {
        // Cancelled: re-armed meanwhile, or this transport is gone.
        if (ec) return;
        // Fired, but the connection ended before this ran. While the watch
        // lives, so does the transport that owns it, and with it the socket.
        const auto w = weak.lock();
        if (!w) return;
        w->armed = false;
        if (w->deadline == Clock::time_point::max()) return;
        if (Clock::now() < w->deadline) {
            arm(w, socket, w->deadline);
            return;
        }
        w->expired = true;
        error_code ignored;
        socket.cancel(ignored);
    });
}

}  // namespace relay
