#include "server/server.hpp"

#include "server/request_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <charconv>
#include <stdexcept>
#include <ctime>
#include <future>

// GCC 12 reports the coroutine frames of awaitables on a concrete executor as
// freed with a mismatched operator delete; Asio's frame class declares the
// matching operator new and delete together, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

auto awaitable(error_code& ec) { return net::redirect_error(net::use_awaitable_t<Executor>{}, ec); }

// Errors that end a connection in the ordinary way, not worth a log line.
bool quiet_end(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::operation_aborted ||
           ec == net::ssl::error::stream_truncated;
}

std::string describe_peer(const Socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("unknown") : endpoint.address().to_string();
}

constexpr std::size_t kept_reply_capacity = 4096;

// Writes a response the way Beast's serializer lays it out (status line,
// the fields in order, a blank line, the body) into one buffer that the
// connection reuses, so that it goes out in one write.
// Returns whether the connection ends after it.
bool serialize(Response& res, bool keep_alive, bool hsts, std::string& out) {
    res.keep_alive(keep_alive);
    if (hsts) res.set(http::field::strict_transport_security, "max-age=31536000");
    out.clear();
    const unsigned version = res.version();
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    char code[8];
    const auto [end, _] = std::to_chars(code, code + sizeof code, res.result_int());
    out.append(code, end);
    out += ' ';
    const auto reason = res.reason();
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& field : res) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size());
        out += ": ";
        out.append(value.data(), value.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += res.body();
    // Every response carries its length, so this is whether the client asked to close.
    return res.need_eof();
}

// Lays out the answer to a request that could not be read whole; the
// connection closes after it, since the rest of the stream is unusable.
void read_error(const error_code& ec, bool hsts, std::string& out) {
    Response res;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        res = Handler::error(http::status::request_header_fields_too_large, "Request header too large");
    } else if (ec == http::error::body_limit) {
        res = Handler::error(http::status::payload_too_large, "Request body too large");
    } else {
        res = Handler::error(http::status::bad_request, "Malformed request");
    }
    serialize(res, false, hsts, out);
}

}  // namespace

// A connection's place in the table, for as long as it is open: taken as
// it is accepted, so that a burst of connections is counted at once.
struct Server::Slot : ConnectionTable::Entry {
    Slot(ConnectionTable& table, std::string from) : table(table) {
        group = std::move(from);
        table.open(*this);
    }
    ~Slot() { table.close(*this); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void waiting_for_bytes(bool on) { table.set_waiting(*this, on); }

    ConnectionTable& table;
    Socket* socket = nullptr;  // set once the connection is served; never waiting before that
    std::shared_ptr<HeldPolls::Waiter> held;  // while a request is held on it
    bool from_proxy = false;   // a trusted proxy's: its X-Forwarded-For names the client
};

namespace {

bool is_https(std::string_view origin) { return origin.starts_with("https://"); }

ConnectionLimits connection_limits(const ServerConfig& config) {
    return {config.max_connections, config.max_connections_per_address, config.max_connections_per_session};
}

}  // namespace

Server::Server(ServerConfig config, const MakeSessions& make_sessions, std::shared_ptr<net::ssl::context> tls,
               std::ostream& log)
    : config_(std::move(config)),
      tls_(std::move(tls)),
      log_(log),
      hsts_(tls_ != nullptr || is_https(config_.handler.public_origin)),
      connections_(connection_limits(config_)),
      refusals_(config_.refusal_log_interval),
      io_(std::make_unique<net::io_context>(1)) {
    home_ = make_sessions(*io_);
    handler_ = std::make_unique<Handler>(home_->sessions(), home_->slides(), config_.handler);
}

Server::~Server() {
    acceptor_.reset();
    sweep_timer_.reset();
    held_.clear();
    home_->close();
    io_.reset();
}

std::expected<void, std::string> Server::open_store(std::chrono::milliseconds limit) {
    return home_->open(*this, limit);
}

void Server::link(std::string_view what, bool up, const std::string& why) {
    if (up) {
        write_log(std::string(what) + " is back");
        return;
    }
    write_log(std::string(what) + " lost: " + why +
              "; requests that need it are answered 503 until it is back");
    // Nothing waits for a wake-up that may not come: held polls end now, and
    // their companions ask again.
    held_.wake_all();
}

void Server::note(std::string_view line) { write_log(line); }

void Server::wake(const std::string& session_id) { held_.wake(session_id); }

void Server::delivered(const std::string& session_id, std::uint64_t delivered) {
    held_.wake_watchers({session_id, delivered});
}

void Server::frame(const std::string& session_id, const std::string& phone, std::uint64_t n) {
    held_.wake_fetches({session_id, phone, n});
}

void Server::write_log(std::string_view line) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    log_ << stamp << ' ' << line << std::endl;
}

std::expected<tcp::endpoint, std::string> Server::listen(const std::string& host, std::uint16_t port) {
    error_code ec;
    tcp::resolver resolver(*io_);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return std::unexpected("cannot resolve " + host + ": " + ec.message());
    const tcp::endpoint endpoint = *results.begin();

    auto acceptor = std::make_unique<Acceptor>(*io_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    const auto bound = acceptor->local_endpoint();
    acceptor_ = std::move(acceptor);
    return bound;
}

void Server::set_public_origin(std::string origin) {
    hsts_ = tls_ != nullptr || is_https(origin);
    config_.handler.public_origin = origin;
    handler_->set_public_origin(std::move(origin));
}

void Server::run() {
    net::co_spawn(*io_, accept_loop(), net::detached);
    net::co_spawn(*io_, sweep_loop(), net::detached);
    io_->run();
}

void Server::stop() { io_->stop(); }

std::size_t Server::held_polls() {
    std::promise<std::size_t> count;
    auto answer = count.get_future();
    net::post(*io_, [this, &count] { count.set_value(held_.size()); });
    return answer.get();
}

std::size_t Server::held_phone_requests() {
    std::promise<std::size_t> count;
    auto answer = count.get_future();
    net::post(*io_, [this, &count] { count.set_value(held_.phone_requests()); });
    return answer.get();
}

std::size_t Server::open_connections() {
    std::promise<std::size_t> count;
    auto answer = count.get_future();
    net::post(*io_, [this, &count] { count.set_value(connections_.size()); });
    return answer.get();
}

std::size_t Server::open_connections(const std::string& address) {
    std::promise<std::size_t> count;
    auto answer = count.get_future();
    net::post(*io_, [this, &count, &address] { count.set_value(connections_.count(address)); });
    return answer.get();
}

void Server::refused(const std::string& group, const std::string& reason) {
    if (auto line = refusals_.refused(group, reason, RefusalLog::Clock::now())) write_log(*line);
}

Task<void> Server::accept_loop() {
    for (;;) {
        error_code ec;
        Socket socket = co_await acceptor_->async_accept(awaitable(ec));
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: say so, and give the system a moment.
            write_log("accept failed: " + ec.message());
            Timer pause(*io_, std::chrono::milliseconds(100));
            co_await pause.async_wait(awaitable(ec));
            continue;
        }
        const auto peer = socket.remote_endpoint(ec);
        if (ec) continue;  // gone already
        auto group = address_group(peer.address());
        const bool from_proxy = config_.trust_proxy && config_.trusted_proxies.contains(peer.address());
        const auto decision = connections_.admit(group, !from_proxy);
        if (!decision.admit) {
            refused(group, decision.refusal);
            socket.close(ec);
            continue;
        }
        if (decision.evict != nullptr) {
            const auto& victim = *decision.evict;
            const auto open = std::to_string(connections_.count(victim.group));
            let_go(*decision.evict, "let go for a newer connection (" + open + " connections open from it)");
        }
        auto slot = std::make_unique<Slot>(connections_, std::move(group));
        slot->from_proxy = from_proxy;
        net::co_spawn(*io_, serve(std::move(socket), std::move(slot)), net::detached);
    }
}

void Server::let_go(ConnectionTable::Entry& entry, const std::string& why) {
    auto& victim = static_cast<Slot&>(entry);
    refused(ConnectionTable::holder(victim), why);
    if (victim.held) {
        // Answered as if a newer request had come: an empty poll, the status
        // or tap's state as it is now, a 204 for a fetch. Nothing is lost.
        victim.held->superseded = true;
        victim.held->timer.cancel();
        return;
    }
    // Only waiting for bytes: ending it loses no request. The shutdown ends a
    // wait that has finished but not yet been resumed as well.
    error_code ec;
    victim.socket->shutdown(Socket::shutdown_both, ec);
    victim.socket->cancel(ec);
}

Task<void> Server::sweep_loop() {
    sweep_timer_ = std::make_unique<Timer>(*io_);
    for (;;) {
        sweep_timer_->expires_after(config_.sweep_interval);
        error_code ec;
        co_await sweep_timer_->async_wait(awaitable(ec));
        if (ec) co_return;
        const auto now = now_ms();
        for (const auto& id : home_->sessions().sweep(now)) write_log("session " + id.substr(0, 8) + " ended (expired)");
        home_->slides().sweep(now);
        for (const auto& line : refusals_.flush(RefusalLog::Clock::now())) write_log(line);
    }
}

Task<void> Server::serve(Socket socket, std::unique_ptr<Slot> held_slot) {
    const std::string peer = describe_peer(socket);
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    Transport connection(std::move(socket), tls_ ? tls_->native_handle() : nullptr);
    Slot& slot = *held_slot;
    slot.socket = &connection.socket();
    // The slot outlives the connection: once the socket is gone, nothing may close it through the slot.
    struct Forget {
        Slot& slot;
        ~Forget() {
            slot.waiting_for_bytes(false);
            slot.socket = nullptr;
        }
    } forget{slot};
    if (tls_) {
        slot.waiting_for_bytes(true);
        connection.expires_after(config_.handshake_timeout);
        co_await connection.complete_handshake(ec);
        slot.waiting_for_bytes(false);
        if (ec || slot.evicted) {
            if (!quiet_end(ec) && !slot.evicted) write_log("TLS handshake with " + peer + " failed: " + ec.message());
            co_return;
        }
    }
    co_await serve_requests(connection, peer, slot);
    if (slot.evicted) co_return;
    connection.expires_after(config_.write_timeout);
    co_await connection.close();
}

Task<void> Server::serve_requests(Transport& connection, const std::string& peer, Slot& slot) {
    std::unique_ptr<RequestReader> reader;  // given back while a poll is held
    std::string out;  // the response being written
    bool first = true;
    for (;;) {
        if (!reader) {
            reader = std::make_unique<RequestReader>(config_.header_limit, config_.body_limit,
                                                     home_->slides().limits().frame_bytes);
        }
        reader->next();
        error_code ec;

        // The whole header within one timeout, then the body within another.
        connection.expires_after(first ? config_.header_timeout : config_.idle_timeout);
        first = false;
        bool body_deadline = false;
        slot.waiting_for_bytes(true);
        for (;;) {
            const auto want = reader->step(connection, ec);
            if (want == Transport::Want::nothing) break;
            if (!body_deadline && reader->header_done()) {
                connection.expires_after(config_.body_timeout);
                body_deadline = true;
            }
            // Waited for here rather than in a helper: this is every request's path.
            const auto type = want == Transport::Want::write ? Socket::wait_write : Socket::wait_read;
            co_await connection.socket().async_wait(type, awaitable(ec));
            if (connection.expired()) ec = beast::error::timeout;
            if (slot.evicted) ec = net::error::operation_aborted;
            if (ec) break;
        }
        slot.waiting_for_bytes(false);

        bool close = false;
        std::optional<HeldPoll> held;
        if (ec) {
            if (quiet_end(ec)) co_return;
            read_error(ec, hsts_, out);
            close = true;
        } else {
            std::shared_ptr<Later> later;
            auto outcome = respond(reader->request(), peer, slot.from_proxy, out, later);
            if (later) {
                co_await wait_for(later);
                outcome = settle(reply_of(*later), reader->request().keep_alive(), out);
            }
            close = outcome.close;
            held = std::move(outcome.hold);
        }
        if (held) {
            // A held poll may wait longer than any read timeout: nothing is read meanwhile,
            // and nothing is kept that the next request does not need.
            connection.expires_never();
            std::string().swap(out);
            if (!reader->holds_bytes()) reader.reset();
            connection.release_buffers();
            // Waited for here rather than in a coroutine of its own, whose frame
            // would stay allocated for as long as the poll is held.
            const auto waiter = held_.start(*held, connection.socket());
            handler_->check_settled(*held, now_ms(), [waiter] {
                if (!waiter->ended) waiter->timer.cancel();
            });
            // The session's token was good: the connection is the session's
            // to account for now, no longer its address's.
            if (auto* crowded = connections_.charge(slot, held->session_id)) {
                let_go(*crowded, "a held request answered early (" +
                                     std::to_string(connections_.count(slot.group)) + " connections open for the session)");
            }
            slot.held = waiter;
            slot.waiting_for_bytes(true);
            co_await waiter->timer.async_wait(awaitable(ec));
            slot.waiting_for_bytes(false);
            slot.held.reset();
            const auto end = held_.end(*held, *waiter, connection.socket());
            if (end == HeldPolls::End::abandoned) {
                handler_->abandon_poll(*held, now_ms());
                co_return;
            }
            std::shared_ptr<Later> later;
            // Let go to make room: answered, then closed.
            if (slot.evicted) held->keep_alive = false;
            close = answer(*held, end, out, later);
            if (later) {
                co_await wait_for(later);
                close = settle_poll(reply_of(*later), held->keep_alive, out);
            }
            held.reset();
        }

        // A reply that goes out at once needs no deadline; one that has to wait gets one.
        std::size_t sent = 0;
        const auto want = connection.write(out.data(), out.size(), sent, ec);
        if (!ec && (want != Transport::Want::nothing || sent < out.size())) {
            connection.expires_after(config_.write_timeout);
            co_await connection.write_all(out.data() + sent, out.size() - sent, ec);
        }
        if (ec || close) co_return;
        // Keep room for the usual small replies, not a page's worth for as long
        // as the connection stays open (a held poll may keep it for a while).
        if (out.capacity() > kept_reply_capacity) std::string().swap(out);
    }
}

struct Server::Later {
    std::optional<HandlerReply> reply;
    std::optional<Timer> timer;  // made only when the reply does not come at once
};

template <class Ask>
std::optional<HandlerReply> Server::ask(Ask ask, std::shared_ptr<Later>& later) {
    // On the heap: a shared store may answer after the connection is gone.
    auto pending = std::make_shared<Later>();
    ask([pending](HandlerReply r) {
        pending->reply = std::move(r);
        if (pending->timer) pending->timer->cancel();
    });
    if (pending->reply) return std::move(pending->reply);
    later = std::move(pending);
    return std::nullopt;
}

Task<void> Server::wait_for(std::shared_ptr<Later> later) {
    if (later->reply) co_return;
    later->timer.emplace(*io_, Timer::time_point::max());
    error_code ec;
    co_await later->timer->async_wait(awaitable(ec));
}

HandlerReply Server::reply_of(Later& later) {
    if (later.reply) return std::move(*later.reply);
    return HandlerReply{Handler::error(http::status::service_unavailable, "Relay stopping"), {}, {}, {}, {}, {}};
}

Server::Outcome Server::respond(const Request& req, const std::string& peer, bool from_proxy, std::string& out,
                                std::shared_ptr<Later>& later) {
    const RequestContext context{client_address(req, peer, from_proxy), now_ms()};
    auto reply = ask([&](Respond done) { handler_->handle(req, context, std::move(done)); }, later);
    if (!reply) return {};
    return settle(std::move(*reply), req.keep_alive(), out);
}

Server::Outcome Server::settle(HandlerReply reply, bool keep_alive, std::string& out) {
    if (reply.log) write_log(*reply.log);
    if (reply.wake) held_.wake(*reply.wake);
    if (reply.delivered) held_.wake_watchers(*reply.delivered);
    if (reply.frame) held_.wake_fetches(*reply.frame);
    if (reply.hold) return {std::move(reply.hold), false};
    return {std::nullopt, serialize(reply.response, keep_alive, hsts_, out)};
}

bool Server::answer(const HeldPoll& poll, HeldPolls::End end, std::string& out, std::shared_ptr<Later>& later) {
    auto reply = ask(
        [&](Respond done) {
            handler_->finish_poll(poll, end == HeldPolls::End::superseded, now_ms(), std::move(done));
        },
        later);
    if (!reply) return false;
    return settle_poll(std::move(*reply), poll.keep_alive, out);
}

bool Server::settle_poll(HandlerReply reply, bool keep_alive, std::string& out) {
    if (reply.log) write_log(*reply.log);
    if (reply.delivered) held_.wake_watchers(*reply.delivered);
    return serialize(reply.response, keep_alive, hsts_, out);
}

}  // namespace relay
