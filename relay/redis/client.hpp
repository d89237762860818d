// Connections to Redis that come back by themselves: after a loss, a new
// connection is tried after a pause that doubles from `first` up to
// `longest` (with a little jitter, so that a group of relays does not knock
// all at once), and the pause starts short again once one succeeds.
//
// With sentinels (Address::sentinels), every connection starts by asking
// them in turn which server is the primary now, and a server that says it
// is a replica is left: after a failover the link finds the new primary by
// itself. A command refused with READONLY (the primary was made a replica
// under a connection) gives the connection up the same way.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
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

// How many replicas must have a tap before the phone hears it stored, and
// a taken command before the companion gets it, so that a failover to a
// replica neither loses an acknowledged tap nor hands one out twice. A tap
// they did not confirm within `wait` is refused (503: a failover may be
// under way, and the tap may be on a primary about to be demoted), until
// they have failed to for `grace`: then a replica is down (or the last
// primary was lost), and taps go on with the primary alone until one
// confirms again.
struct Replication {
    unsigned replicas = 0;  // 0: nothing is waited for
    std::chrono::milliseconds wait{100};
    std::chrono::milliseconds grace{2000};
};

// Called when the link comes up (`why` empty) and when it goes down, and
// when the first attempt to connect fails; not for every failed retry.
using StateHandler = std::move_only_function<void(bool up, const std::string& why)>;
using MessageHandler = std::move_only_function<void(std::string channel, std::string payload)>;

// What a link connects to: the address's server (or the primary its
// sentinels name), or the sentinels themselves, one after the other.
enum class LinkTo : unsigned char { server, sentinels };

class Link {
public:
    Link(net::io_context& io, Address address, LinkOptions options, std::vector<std::string> channels,
         LinkTo to = LinkTo::server);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void start(StateHandler on_state, MessageHandler on_message = {});
    // Closes the connection and tries no more; commands waiting fail.
    void stop();
    // Gives up the connection as lost and starts again: at once when it was
    // up, or with `at_once` (the primary changed: no pause is needed).
    void reconnect(const std::string& why, bool at_once = false);
    // The sentinels announced `primary` as the new primary: the link goes
    // there now (a sentinel asked may not have heard of it yet).
    void move_to(const Endpoint& primary, const std::string& why);
    bool up() const { return state_ == State::up; }
    // Why the last attempt or connection ended.
    const std::string& last_error() const { return last_error_; }

protected:
    net::io_context& io_context() { return io_; }
    // Handlers that may run after the link is gone (the retry timer's, a
    // command's) hold this weakly.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    Connection* connection() { return connection_ && connection_->ready() ? connection_.get() : nullptr; }

private:
    enum class State { stopped, starting, up, down };
    void connect();
    void open_to(const Address& server, bool primary_only);
    // Opens the connection to the primary the sentinels named, with this
    // link's login, checking that it is the primary.
    void open_primary(const Endpoint& primary);
    // Asks the sentinels, from the next one on, which server is the primary;
    // `tried` of them have not known so far, for `failures`.
    void ask_sentinel(std::size_t tried, std::string failures);
    // Ends the connections being made or held, and whatever they would still report.
    void close_connections();
    void on_ready();
    void on_lost(std::string why);
    void retry_later();
    void report(bool up, const std::string& why);

    net::io_context& io_;
    Address address_;
    LinkOptions options_;
    std::vector<std::string> channels_;
    LinkTo to_;
    StateHandler on_state_;
    MessageHandler on_message_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Connection> sentinel_;  // the sentinel being asked
    std::size_t next_sentinel_ = 0;          // the one to ask first next time
    std::optional<Endpoint> announced_;      // the primary to try first next time
    std::uint64_t attempt_ = 0;              // answers of an earlier attempt are ignored
    net::steady_timer retry_;
    std::chrono::milliseconds pause_;
    State state_ = State::stopped;
    std::string last_error_;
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
    Subscriber(net::io_context& io, Address address, std::vector<std::string> channels, LinkOptions options = {},
               LinkTo to = LinkTo::server)
        : Link(io, std::move(address), options, std::move(channels), to) {}
};

}  // namespace relay::redis
