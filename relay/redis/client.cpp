#include "redis/client.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <random>

namespace relay::redis {

Link::Link(net::io_context& io, Address address, LinkOptions options, std::vector<std::string> channels)
    : io_(io), address_(std::move(address)), options_(options), channels_(std::move(channels)), retry_(io),
      pause_(options.backoff.first) {}

Link::~Link() { stop(); }

void Link::start(StateHandler on_state, MessageHandler on_message) {
    on_state_ = std::move(on_state);
    on_message_ = std::move(on_message);
    state_ = State::starting;
    connect();
}

void Link::stop() {
    state_ = State::stopped;
    retry_.cancel();
    if (connection_) {
        connection_->close();
        connection_.reset();
    }
}

void Link::reconnect(const std::string& why) {
    if (state_ == State::stopped || state_ == State::starting) return;
    if (connection_) {
        connection_->close();
        connection_.reset();
    }
    on_lost(why);
}

void Link::connect() {
    Connection::Events events;
    events.ready = [this] { on_ready(); };
    events.lost = [this](std::string why) { on_lost(std::move(why)); };
    if (on_message_) {
        events.message = [this](std::string channel, std::string payload) {
            on_message_(std::move(channel), std::move(payload));
        };
    }
    // The connection's events run only while it is ours: it reports nothing once closed.
    connection_ = Connection::open(io_, address_, options_.timeouts, channels_, std::move(events));
}

void Link::on_ready() {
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
    retry_later();
    if (was_up || first) report(false, last_error_);
}

void Link::retry_later() {
    static thread_local std::minstd_rand jitter(std::random_device{}());
    const auto base = pause_.count();
    const auto spread = std::uniform_int_distribution<long long>(0, base / 5)(jitter);
    retry_.expires_after(std::chrono::milliseconds(base + spread));
    pause_ = std::min(pause_ * 2, options_.backoff.longest);
    retry_.async_wait([this, life = std::weak_ptr<int>(life_)](const boost::system::error_code& ec) {
        if (ec || life.expired() || state_ != State::down) return;
        connect();
    });
}

void Link::report(bool up, const std::string& why) {
    if (on_state_) on_state_(up, why);
}

void Client::command(std::span<const std::string_view> args, Callback done) {
    if (Connection* c = connection()) return c->command(args, std::move(done));
    std::string why = last_error().empty() ? std::string("no connection to Redis") : last_error();
    net::post(io_context(), [done = std::move(done), why = std::move(why)]() mutable { done(std::unexpected(why)); });
}

}  // namespace relay::redis
