/*
 * Runs a scripted HTTPS server on loopback. An acceptor thread starts one worker per connection,
 * which does the handshake, then reads requests in turn, records each and answers with the next
 * scripted reply. The script is a single queue for all connections, so replies follow the order in
 * which requests are recorded, whatever connection they use. mutex_ guards the queue, records,
 * counters and open sockets, and is not held during network reads or writes. The destructor wakes
 * the blocked threads and joins them.
 */
#include "tls_test_server.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace companion::testing {
namespace {

std::string lower(std::string text) {
    // The parameter is unsigned because std::tolower is undefined for the negative values a plain
    // char can hold.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Offers the rest again if SSL_write took only a part. An empty text succeeds without a write.
bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

// serve() stores names in lower case, so only the wanted one is converted. Of repeated headers the
// first is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(std::string(name));
    for (const auto& [field, value] : headers) {
        if (field == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

// The length is taken from the body, so {} is announced as 2 bytes and the connection can stay
// open for another request.
ScriptedReply ScriptedReply::http(int status, std::string body, std::string reason) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    raw += "Content-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    raw += body;
    return {std::move(raw), false, false};
}

// Sends `body` and then closes, whatever was announced: 10 bytes of body with 100 announced leave
// the client 90 short.
ScriptedReply ScriptedReply::broken_body(std::string body, std::size_t announced) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    raw += body;
    return {std::move(raw), true, false};
}

// `raw` holds just the head. serve() sends the body as spaces, piece by piece, so a huge size
// needs no memory here.
ScriptedReply ScriptedReply::endless_body(int status, std::uint64_t announced) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " Reason\r\nContent-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    return {std::move(raw), true, false, announced};
}

// The request is still read and recorded; the worker then keeps the connection open until the
// server is destroyed.
ScriptedReply ScriptedReply::no_answer() {
    return {{}, false, true};
}

// Shared by the threads under the server's mutex_, except `ssl`, which is set before they start.
// open_sockets lists the connections the destructor has to interrupt.
struct TlsTestServer::Context {
    SSL_CTX* ssl = nullptr;
    bool stopping = false;
    std::set<int> open_sockets;
    ~Context() { SSL_CTX_free(ssl); }
};

TlsTestServer::TlsTestServer(const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key)
    : context_(std::make_unique<Context>()) {
    // A client that goes away mid-write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    context_->ssl = SSL_CTX_new(TLS_server_method());
    if (context_->ssl == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_->ssl, certificate_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_->ssl, private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test server: cannot load " + certificate_chain.string());
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname() below reads back which.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Each kind of blocked thread has its own wake-up: shutdown() ends a worker's socket read or
// write, the notification reaches a worker with a silent reply, and the byte in the pipe ends the
// acceptor's poll. Closing a connection is left to its worker.
TlsTestServer::~TlsTestServer() {
    {
        std::lock_guard lock(mutex_);
        context_->stopping = true;
        for (const int socket : context_->open_sockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    const char wake = 1;
    static_cast<void>(::write(wake_[1], &wake, 1));
    acceptor_.join();
    // No new worker starts once the acceptor has ended.
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string TlsTestServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void TlsTestServer::enqueue(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> TlsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts from the server's start. A request counts once it is read in full, before its reply is
// sent.
bool TlsTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

// Counted on accept, so failed handshakes are included.
int TlsTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

int TlsTestServer::failed_handshakes() const {
    std::lock_guard lock(mutex_);
    return failed_handshakes_;
}

void TlsTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        // The destructor's pass over open_sockets would miss a connection accepted after it, and
        // joining that worker could hang. The flag, checked under the same lock, has it closed
        // here instead.
        std::lock_guard lock(mutex_);
        if (context_->stopping) {
            ::close(socket);
            return;
        }
        context_->open_sockets.insert(socket);
        const int connection = ++connections_;
        workers_.emplace_back([this, socket, connection] { serve(socket, connection); });
    }
}

void TlsTestServer::serve(int socket, int connection) {
    SSL* ssl = SSL_new(context_->ssl);
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) != 1) {
        std::lock_guard lock(mutex_);
        ++failed_handshakes_;
    } else {
        // Keeps bytes read beyond the current request; they begin the next one, so requests
        // arriving together are still told apart.
        std::string pending;
        char buffer[4096];
        bool open = true;
        while (open) {
            std::size_t head_end;
            while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            if (!open) {
                break;
            }
            RecordedRequest request;
            request.connection = connection;
            const std::string head = pending.substr(0, head_end);
            // The 4 covers the blank line's \r\n\r\n. The last header in `head` therefore has no
            // line break after it, and npos below means "up to the end".
            pending.erase(0, head_end + 4);
            std::size_t line_end = head.find("\r\n");
            request.request_line = head.substr(0, line_end);
            std::size_t content_length = 0;
            while (line_end != std::string::npos) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line = head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
                const std::size_t colon = line.find(':');
                std::string name = lower(line.substr(0, colon));
                std::string value = colon == std::string::npos ? std::string() : trim(line.substr(colon + 1));
                if (name == "content-length") {
                    content_length = std::stoul(value);
                }
                request.headers.emplace_back(std::move(name), std::move(value));
            }
            // Content-Length alone decides the body; without it the body is empty. A client that
            // leaves halfway gets no record.
            while (pending.size() < content_length) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            if (!open) {
                break;
            }
            request.body = pending.substr(0, content_length);
            pending.erase(0, content_length);

            // Used when the queue is empty, so an unexpected request is answered instead of
            // leaving the client waiting.
            ScriptedReply reply = ScriptedReply::http(500, "", "Nothing Scripted");
            {
                // Recording and taking the reply in one locked step pairs them across connections:
                // with the replies queued beforehand, the third request recorded gets the third
                // reply.
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
                if (!replies_.empty()) {
                    reply = std::move(replies_.front());
                    replies_.pop_front();
                }
            }
            changed_.notify_all();
            if (reply.silent) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return context_->stopping; });
                break;
            }
            if (!write_all(ssl, reply.raw)) {
                break;
            }
            const std::string filler(64 * 1024, ' ');
            // 100000 bytes go out as 65536 and then 34464. The lock is taken only after each
            // write, so a test can follow the count while a slow client reads.
            for (std::uint64_t left = reply.filler; left > 0;) {
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
                if (!write_all(ssl, std::string_view(filler).substr(0, piece))) {
                    break;
                }
                left -= piece;
                std::lock_guard lock(mutex_);
                filler_written_ += piece;
            }
            if (reply.close_after) {
                break;
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Erasing and closing under one lock keeps the destructor from shutting down a number already
    // reused for another descriptor.
    std::lock_guard lock(mutex_);
    context_->open_sockets.erase(socket);
    ::close(socket);
}

std::uint64_t TlsTestServer::filler_written() const {
    std::lock_guard lock(mutex_);
    return filler_written_;
}

// Binds without listening: connections to the port are refused, and the number stays reserved
// while the object lives.
UnusedPort::UnusedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot reserve a loopback port");
    }
    number_ = ntohs(address.sin_port);
}

UnusedPort::~UnusedPort() {
    if (socket_ >= 0) ::close(socket_);
}

}  // namespace companion::testing
