/*
 * Keeps one connection to Redis alive and sends commands over it. connect() picks the target: a
 * plain server, a sentinel itself, or the primary that the sentinels name, which ask_sentinel
 * finds by trying them in turn. on_ready and on_lost move the state between up and down, and a
 * loss arms a timer that calls connect() again after a growing pause. Callbacks that can outlive
 * the link hold a weak `life_`, and sentinel callbacks also carry an attempt number, so late ones
 * do nothing.
 */
#include "redis/client.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

namespace relay::redis {
namespace {

// A sentinel is asked with no login of Redis's.
Address sentinel_address(const Endpoint& sentinel) {
    // User, password and database keep their empty defaults, so Redis's login is not sent to a
    // sentinel.
    Address a;
    a.host = sentinel.host;
    a.port = sentinel.port;
    return a;
}

// Closes a connection being made or held, if any: it reports nothing after.
void end(std::shared_ptr<Connection>& connection) {
    if (!connection) return;
    connection->close();
    connection.reset();
}

}  // namespace

Link::Link(net::io_context& io, Address address, LinkOptions options, std::vector<std::string> channels, LinkTo to)
    : io_(io), address_(std::move(address)), options_(options), channels_(std::move(channels)), to_(to), retry_(io),
      pause_(options.backoff.first) {}

Link::~Link() { stop(); }

void Link::start(StateHandler on_state, MessageHandler on_message) {
    // The handlers are stored before connect(), because open_to passes messages on only if
    // on_message_ is already set.
    on_state_ = std::move(on_state);
    on_message_ = std::move(on_message);
    state_ = State::starting;
    connect();
}

void Link::stop() {
    // Set first, so that a loss reported from here on is ignored by on_lost and arms no new retry.
    state_ = State::stopped;
    retry_.cancel();
    close_connections();
}

void Link::close_connections() {
    // Makes the callbacks of a sentinel query still under way stale, so they cannot open a
    // connection after this.
    ++attempt_;
    end(connection_);
    end(sentinel_);
}

void Link::reconnect(const std::string& why, bool at_once) {
    // While starting, the first connection is still being made, so it is left to succeed or fail
    // by itself.
    if (state_ == State::stopped || state_ == State::starting) return;
    close_connections();
    if (!at_once) return on_lost(why);
    retry_.cancel();
    pause_ = options_.backoff.first;
    // Only a link that was up reports the change; one already down has told its owner and just
    // tries again sooner.
    if (state_ == State::up) {
        state_ = State::down;
        last_error_ = why;
        report(false, why);
    }
    connect();
}

void Link::move_to(const Endpoint& primary, const std::string& why) {
    if (address_.sentinels.empty() || to_ != LinkTo::server) return;
    // Kept even if reconnect() does nothing because the link is still starting: the next connect()
    // then goes to this server.
    announced_ = primary;
    reconnect(why, true);
}

void Link::connect() {
    if (to_ == LinkTo::sentinels && !address_.sentinels.empty()) {
        // Each call takes the next sentinel, so three are used in the order 0, 1, 2, 0 and a dead
        // one does not hold the link up for good.
        const Endpoint& s = address_.sentinels[next_sentinel_++ % address_.sentinels.size()];
        return open_to(sentinel_address(s), false);
    }
    if (address_.sentinels.empty()) return open_to(address_, false);
    // An announced primary is tried once, without asking the sentinels; if that fails, the next
    // connect() asks them.
    if (announced_) {
        const Endpoint primary = std::move(*announced_);
        announced_.reset();
        return open_primary(primary);
    }
    ask_sentinel(0, {});
}

void Link::open_primary(const Endpoint& primary) {
    // The copy keeps the user, password and database, and only the host and port are replaced:
    // address_.host must remain the name the sentinels know.
    Address server = address_;
    server.sentinels.clear();
    server.host = primary.host;
    server.port = primary.port;
    open_to(server, true);
}

void Link::open_to(const Address& server, bool primary_only) {
    Connection::Events events;
    events.ready = [this] { on_ready(); };
    events.lost = [this](std::string why) { on_lost(std::move(why)); };
    if (on_message_) {
        events.message = [this](std::string channel, std::string payload) {
            on_message_(std::move(channel), std::move(payload));
        };
    }
    // The connection's events run only while it is ours: it reports nothing once closed.
    connection_ = Connection::open(io_, server, options_.timeouts, channels_, std::move(events), primary_only);
}

void Link::ask_sentinel(std::size_t tried, std::string failures) {
    const auto count = address_.sentinels.size();
    // `tried` counts this round, while next_sentinel_ runs on between rounds. With three sentinels
    // and next_sentinel_ at 4, numbers 1, 2 and 0 are asked, then the round ends as a loss with
    // each one's reason.
    if (tried == count) {
        return on_lost("no sentinel named the primary " + address_.host + " (" + failures + ")");
    }
    const Endpoint& sentinel = address_.sentinels[next_sentinel_ % count];
    // A new number for each query, so an answer or loss belonging to an earlier sentinel is
    // dropped.
    const auto attempt = ++attempt_;
    const auto life = std::weak_ptr<int>(life_);
    // The next sentinel is asked when this one cannot say; a sentinel that
    // answers is asked first next time.
    auto next = std::make_shared<std::function<void(const std::string&)>>(
        [this, attempt, life, tried, failures, where = sentinel.where()](const std::string& why) {
            if (life.expired() || attempt != attempt_) return;
            end(sentinel_);
            ++next_sentinel_;
            ask_sentinel(tried + 1, failures + (failures.empty() ? "" : "; ") + where + ": " + why);
        });
    Connection::Events events;
    events.lost = [next](std::string why) { (*next)(why); };
    events.ready = [this, attempt, life, next] {
        if (life.expired() || attempt != attempt_ || !sentinel_) return;
        sentinel_->command({"SENTINEL", "get-master-addr-by-name", address_.host}, [this, attempt, life,
                                                                                    next](Result r) {
            if (life.expired() || attempt != attempt_) return;
            if (!r) return (*next)(r.error());
            if (r->is_error()) return (*next)(r->text);
            const auto& items = r->items;
            // The answer is the host and port as two strings. An unknown name brings a null reply,
            // which fails this test and passes the question to the next sentinel.
            const bool named = r->kind == RedisReply::Kind::array && items.size() == 2 &&
                               items[0].kind == RedisReply::Kind::string && items[1].kind == RedisReply::Kind::string;
            const auto port = named ? parse_port(items[1].text) : std::nullopt;
            if (!port) return (*next)("it does not know a primary called " + address_.host);
            end(sentinel_);
            open_primary(Endpoint{items[0].text, *port});
        });
    };
    sentinel_ = Connection::open(io_, sentinel_address(sentinel), options_.timeouts, {}, std::move(events));
}

void Link::on_ready() {
    // A working connection sets the pause back to its shortest, so earlier failures do not slow
    // down the next recovery.
    pause_ = options_.backoff.first;
    last_error_.clear();
    if (state_ != State::up) {
        state_ = State::up;
        report(true, {});
    }
}

void Link::on_lost(std::string why) {
    if (state_ == State::stopped) return;
    last_error_ = std::move(why);
    const bool was_up = state_ == State::up;
    const bool first = state_ == State::starting;
    state_ = State::down;
    if (was_up) {
        // A connection that worked and broke: the first retry comes soon,
        // since most losses are a restarted server or a dropped connection.
        pause_ = options_.backoff.first;
    }
    // The retry is armed before the owner is told, so a handler that calls stop() cancels it.
    // Further failures while down only update last_error_ and are not reported again.
    retry_later();
    if (was_up || first) report(false, last_error_);
}

void Link::retry_later() {
    static thread_local std::minstd_rand jitter(std::random_device{}());
    const auto base = pause_.count();
    // Up to a fifth is added at random so that many relays do not return at the same moment: a
    // pause of 1000 ms waits 1000 to 1200, and the next one is 2000 unless `longest` is less.
    const auto spread = std::uniform_int_distribution<long long>(0, base / 5)(jitter);
    retry_.expires_after(std::chrono::milliseconds(base + spread));
    pause_ = std::min(pause_ * 2, options_.backoff.longest);
    retry_.async_wait([this, life = std::weak_ptr<int>(life_)](const boost::system::error_code& ec) {
        // A timer that has already fired can still deliver its handler after cancel(), so the
        // error code alone is not enough. `life` is tested before state_, because the link may be
        // gone.
        if (ec || life.expired() || state_ != State::down) return;
        connect();
    });
}

void Link::report(bool up, const std::string& why) {
    if (on_state_) on_state_(up, why);
}

void Client::command(std::span<const std::string_view> args, Callback done) {
    if (Connection* c = connection()) {
        return c->command(args, [this, life = std::weak_ptr<int>(life_), done = std::move(done)](Result r) mutable {
            // The server was made a replica under this connection: the
            // primary is elsewhere now.
            if (r && r->is_error() && r->text.starts_with("READONLY") && !life.expired()) {
                // Drops the connection to the demoted server. The command is not sent again: its
                // caller still gets the READONLY error below.
                reconnect("Redis became a replica: " + r->text);
            }
            done(std::move(r));
        });
    }
    std::string why = last_error().empty() ? std::string("no connection to Redis") : last_error();
    // Posted instead of called, so without a connection `done` runs only after command() has
    // returned.
    net::post(io_context(), [done = std::move(done), why = std::move(why)]() mutable { done(std::unexpected(why)); });
}

}  // namespace relay::redis
