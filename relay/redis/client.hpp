// Connections to Redis that come back by themselves: after a loss, a new
// connection is tried after a pause that doubles from `first` up to
// `longest` (with a little jitter, so that a group of relays does not knock
// all at once), and the pause starts short again once one succeeds.
//
// Client sends commands; Subscriber listens to a fixed set of pub/sub
// channels (one connection for all of them). Both tell their owner when they
// go up or down; while down, a command fails at once. Use them from the
// io_context's thread only, and destroy them before the io_context.
#pragma once

#include "redis/address.hpp"
#include "redis/connection.hpp"
#include "redis/reply.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::redis {

struct Backoff {
    std::chrono::milliseconds first{100};
    // A relay serves again within about a second of Redis's return; one
    // attempt a second from each relay costs Redis nothing.
    std::chrono::milliseconds longest{1000};
};

struct LinkOptions {
    Timeouts timeouts;
    Backoff backoff;
};

// Called when the link comes up (`why` empty) and when it goes down, and
// when the first attempt to connect fails; not for every failed retry.
using StateHandler = std::move_only_function<void(bool up, const std::string& why)>;
using MessageHandler = std::move_only_function<void(std::string channel, std::string payload)>;

class Link {
public:
    Link(net::io_context& io, Address address, LinkOptions options, std::vector<std::string> channels);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void start(StateHandler on_state, MessageHandler on_message = {});
    // Closes the connection and tries no more; commands waiting fail.
    void stop();
    // Gives up the connection as lost and starts again (at once when it was up).
    void reconnect(const std::string& why);
    bool up() const { return state_ == State::up; }
    // Why the last attempt or connection ended.
    const std::string& last_error() const { return last_error_; }

protected:
    net::io_context& io_context() { return io_; }
    Connection* connection() { return connection_ && connection_->ready() ? connection_.get() : nullptr; }

private:
    enum class State { stopped, starting, up, down };
    void connect();
    void on_ready();
    void on_lost(std::string why);
    void retry_later();
    void report(bool up, const std::string& why);

    net::io_context& io_;
    Address address_;
    LinkOptions options_;
    std::vector<std::string> channels_;
    StateHandler on_state_;
    MessageHandler on_message_;
    std::shared_ptr<Connection> connection_;
    net::steady_timer retry_;
    std::chrono::milliseconds pause_;
    State state_ = State::stopped;
    std::string last_error_;
    // Handlers of the retry timer hold this weakly: the timer may have fired
    // already when the link goes away.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

class Client : public Link {
public:
    Client(net::io_context& io, Address address, LinkOptions options = {})
        : Link(io, std::move(address), options, {}) {}

    // Sends a command; `done` runs on the io_context with its reply, or with
    // the failure: no connection now, or the connection was lost first.
    void command(std::span<const std::string_view> args, Callback done);
    void command(std::initializer_list<std::string_view> args, Callback done) {
        command(std::span<const std::string_view>(args.begin(), args.size()), std::move(done));
    }
};

class Subscriber : public Link {
public:
    Subscriber(net::io_context& io, Address address, std::vector<std::string> channels, LinkOptions options = {})
        : Link(io, std::move(address), options, std::move(channels)) {}
};

}  // namespace relay::redis
