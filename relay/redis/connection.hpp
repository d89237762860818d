// One connection to Redis through hiredis's asynchronous API, driven by an
// Asio io_context: hiredis says when it wants to read or write, the socket
// is watched with a descriptor wait, and hiredis reads and writes it itself.
//
// A connection logs in (AUTH, SELECT) and, for a subscriber, subscribes
// before it reports itself ready. It reports its loss once; it never comes
// back: the owner opens a new one. Every callback runs later on the
// io_context, never inside hiredis, so a handler may close or drop the
// connection it came from.
#pragma once

#include "redis/address.hpp"
#include "redis/reply.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace relay::redis {

namespace net = boost::asio;

struct Timeouts {
    // From starting to connect to being logged in (and subscribed).
    std::chrono::milliseconds connect{2000};
    // The longest Redis may leave a sent command unanswered before the
    // connection is given up: a server that stopped, or a network that
    // drops everything, shows up no other way.
    std::chrono::milliseconds reply{2000};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Events {
        std::move_only_function<void()> ready;
        std::move_only_function<void(std::string why)> lost;
        // Pub/sub messages of a subscriber: channel and payload.
        std::move_only_function<void(std::string channel, std::string payload)> message;
    };

    // Starts connecting to `address`'s host and port. With `channels`, the
    // connection subscribes to them and takes no other command. With
    // `primary_only`, a server that says it is a replica (ROLE) is left as
    // soon as it says so. A failure to even start is reported as a loss,
    // like any other.
    static std::shared_ptr<Connection> open(net::io_context& io, const Address& address, Timeouts timeouts,
                                            std::vector<std::string> channels, Events events,
                                            bool primary_only = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ready() const { return ready_; }
    // Sends a command (each argument one binary-safe string). `done` runs
    // with the reply, or with the failure once the connection is lost or
    // closed before the reply came; a connection that is not ready fails the
    // command at once. Replies come in the order the commands were sent.
    void command(std::span<const std::string_view> args, Callback done);
    void command(std::initializer_list<std::string_view> args, Callback done) {
        command(std::span<const std::string_view>(args.begin(), args.size()), std::move(done));
    }
    // Ends the connection now: commands still waiting fail, `lost` is not called.
    void close();

private:
    struct Pending;
    Connection(net::io_context& io, Timeouts timeouts, std::vector<std::string> channels, Events events);

    void start(const Address& address, bool primary_only);
    bool send(std::span<const std::string_view> args, void (*fn)(redisAsyncContext*, void*, void*), void* privdata);
    // The connection is over: `lost` is reported (once, later).
    void fail(std::string why);
    // Ends it on our side, for `why`.
    void drop(std::string why);
    void became_ready();
    void replied();
    void arm_watchdog();
    void watch(bool write);
    void post(Callback done, Result result);

    // hiredis's hooks and callbacks.
    static void add_read(void* self);
    static void del_read(void* self);
    static void add_write(void* self);
    static void del_write(void* self);
    static void cleanup(void* self);
    static void on_connect(const redisAsyncContext* ac, int status);
    static void on_disconnect(const redisAsyncContext* ac, int status);
    static void on_reply(redisAsyncContext* ac, void* reply, void* privdata);
    static void on_setup_reply(redisAsyncContext* ac, void* reply, void* privdata);
    static void on_role_reply(redisAsyncContext* ac, void* reply, void* privdata);
    static void on_subscription(redisAsyncContext* ac, void* reply, void* privdata);

    net::io_context& io_;
    Timeouts timeouts_;
    std::vector<std::string> channels_;
    Events events_;
    redisAsyncContext* ac_ = nullptr;  // null once hiredis has freed it
    net::posix::stream_descriptor socket_;
    net::steady_timer watchdog_;
    bool reading_ = false, writing_ = false;            // what hiredis wants
    bool read_waiting_ = false, write_waiting_ = false;  // waits started on the socket
    bool watchdog_armed_ = false;
    bool ready_ = false;
    bool ended_ = false;   // lost or closed: nothing more is reported
    bool closed_ = false;  // closed by its owner, who hears nothing more
    std::size_t setup_left_ = 0;     // log-in replies and subscriptions still to come
    std::size_t unanswered_ = 0;     // commands sent and not yet answered
    std::chrono::steady_clock::time_point progress_;  // the last reply, or the start of waiting for one
    std::string where_;       // host:port, for messages
    std::string last_error_;  // why it ended
};

}  // namespace relay::redis
