/*
 * Runs one hiredis async context on an Asio io_context. start() connects, installs the read and
 * write hooks and queues the set-up commands; their replies count setup_left_ down, and at zero
 * the connection is ready. From then on command() gives hiredis a Pending that on_reply() takes
 * back. An unexpected end goes through fail(), which sets ended_ and posts `lost` once. hiredis
 * owns the context: it is used until cleanup() sets ac_ to null, so code that may follow a free
 * tests ac_ first.
 */
#include "redis/connection.hpp"

#include <boost/asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <array>
#include <utility>

namespace relay::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Deep copy, nested arrays included, because hiredis frees its reply once the callback returns
// while the handler runs later. Strings are taken by length, so bytes of zero inside them survive.
RedisReply copy(const redisReply& r) {
    RedisReply out;
    switch (r.type) {
    case REDIS_REPLY_STATUS:
        out.kind = RedisReply::Kind::status;
        out.text.assign(r.str, r.len);
        break;
    case REDIS_REPLY_ERROR:
        out.kind = RedisReply::Kind::error;
        out.text.assign(r.str, r.len);
        break;
    case REDIS_REPLY_STRING:
        out.kind = RedisReply::Kind::string;
        out.text.assign(r.str, r.len);
        break;
    case REDIS_REPLY_INTEGER:
        out.kind = RedisReply::Kind::integer;
        out.integer = r.integer;
        break;
    case REDIS_REPLY_ARRAY:
        out.kind = RedisReply::Kind::array;
        out.items.reserve(r.elements);
        for (std::size_t i = 0; i < r.elements; ++i) out.items.push_back(copy(*r.element[i]));
        break;
    // Besides a real nil, a reply type not listed above also ends up here and loses its value.
    default:
        out.kind = RedisReply::Kind::nil;
        break;
    }
    return out;
}

// Why a connection ended, in the words of hiredis when it has some.
std::string ended_because(const redisAsyncContext* ac) {
    if (ac != nullptr && ac->err != 0 && ac->errstr != nullptr) return ac->errstr;
    return "connection closed";
}

// Works in every callback because start() sets ac->data before it registers one, and the
// destructor frees the context before the object goes.
Connection* owner(const redisAsyncContext* ac) { return static_cast<Connection*>(ac->data); }

}  // namespace

// What a command leaves with hiredis until its reply comes: the callback.
struct Connection::Pending {
    Callback done;
};

std::shared_ptr<Connection> Connection::open(net::io_context& io, const Address& address, Timeouts timeouts,
                                             std::vector<std::string> channels, Events events, bool primary_only) {
    // start() needs the shared_ptr to exist already: fail() and the watchdog take
    // weak_from_this(), which would be empty inside the constructor, and their handlers would then
    // do nothing.
    std::shared_ptr<Connection> c(new Connection(io, timeouts, std::move(channels), std::move(events)));
    c->start(address, primary_only);
    return c;
}

Connection::Connection(net::io_context& io, Timeouts timeouts, std::vector<std::string> channels, Events events)
    : io_(io), timeouts_(timeouts), channels_(std::move(channels)), events_(std::move(events)), socket_(io),
      watchdog_(io) {}

// Freeing the context here runs the callbacks of waiting commands while the members are still
// whole. Their failures still reach the callers, since post() captures nothing of the connection.
Connection::~Connection() { close(); }

void Connection::start(const Address& address, bool primary_only) {
    where_ = Endpoint{address.host, address.port}.where();
    progress_ = Clock::now();
    ac_ = redisAsyncConnect(address.host.c_str(), address.port);
    if (ac_ == nullptr) return fail("cannot connect to Redis at " + where_ + ": out of memory");
    if (ac_->err != 0) {
        const std::string why = ended_because(ac_);
        redisAsyncFree(ac_);
        // The cleanup hook is not installed yet, so nothing else would clear ac_ and the
        // destructor would free the context a second time.
        ac_ = nullptr;
        return fail("cannot connect to Redis at " + where_ + ": " + why);
    }
    // Watched before any hook is set: hiredis asks for the first write
    // readiness as soon as the connect callback is set.
    boost::system::error_code ec;
    // From here two objects hold the same descriptor, but hiredis stays its owner: cleanup()
    // releases it from the socket instead of closing it.
    socket_.assign(ac_->c.fd, ec);
    if (ec) {
        redisAsyncFree(ac_);
        ac_ = nullptr;
        return fail("cannot watch the connection to Redis at " + where_ + ": " + ec.message());
    }
    ac_->data = this;
    ac_->ev.data = this;
    ac_->ev.addRead = &Connection::add_read;
    ac_->ev.delRead = &Connection::del_read;
    ac_->ev.addWrite = &Connection::add_write;
    ac_->ev.delWrite = &Connection::del_write;
    ac_->ev.cleanup = &Connection::cleanup;
    redisAsyncSetConnectCallback(ac_, &Connection::on_connect);
    redisAsyncSetDisconnectCallback(ac_, &Connection::on_disconnect);
    // A peer that vanished without a word (a machine that died) is noticed
    // even on a connection that only listens.
    redisEnableKeepAlive(&ac_->c);

    // Sent at once; hiredis writes them as soon as the connection is made.
    const std::string db = std::to_string(address.db);
    if (!address.password.empty()) {
        const bool user = !address.user.empty();
        // Without a user only the first two entries are sent: AUTH and the password. With one, all
        // three go out: AUTH, user, password.
        const std::array<std::string_view, 3> auth{"AUTH", user ? std::string_view(address.user) : address.password,
                                                   address.password};
        ++setup_left_;
        send(std::span(auth.data(), user ? 3 : 2), &Connection::on_setup_reply, this);
    }
    // A new connection already starts in database 0, so only another number costs a command.
    if (address.db != 0) {
        const std::array<std::string_view, 2> select{"SELECT", db};
        ++setup_left_;
        send(select, &Connection::on_setup_reply, this);
    }
    if (primary_only) {
        // Before subscribing, which takes no other command after it.
        const std::array<std::string_view, 1> role{"ROLE"};
        ++setup_left_;
        send(role, &Connection::on_role_reply, this);
    }
    if (!channels_.empty()) {
        std::vector<std::string_view> subscribe{"SUBSCRIBE"};
        subscribe.insert(subscribe.end(), channels_.begin(), channels_.end());
        // Redis confirms each channel separately. With a password, database 0, no ROLE check and
        // three channels, setup_left_ starts at 1 + 3 = 4.
        setup_left_ += channels_.size();
        send(subscribe, &Connection::on_subscription, this);
    } else {
        // Gives setup_left_ at least one reply to wait for, so that a connection without login or
        // database counts as ready only when the server has really answered.
        const std::array<std::string_view, 1> ping{"PING"};
        ++setup_left_;
        send(ping, &Connection::on_setup_reply, this);
    }
    // Times the whole set-up with the connect limit, counted from the progress_ taken at the top
    // of start().
    arm_watchdog();
}

// Passes the arguments as pointers and lengths, from the stack for up to 16 of them and from
// vectors beyond that. hiredis copies the bytes into its output buffer during the call, so the
// arguments need not outlive it. False means that hiredis did not take the command and will not
// call `fn` for it.
bool Connection::send(std::span<const std::string_view> args, void (*fn)(redisAsyncContext*, void*, void*),
                      void* privdata) {
    std::array<const char*, 16> small_argv;
    std::array<std::size_t, 16> small_len;
    std::vector<const char*> big_argv;
    std::vector<std::size_t> big_len;
    const char** argv = small_argv.data();
    std::size_t* len = small_len.data();
    if (args.size() > small_argv.size()) {
        big_argv.resize(args.size());
        big_len.resize(args.size());
        argv = big_argv.data();
        len = big_len.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        argv[i] = args[i].data();
        len[i] = args[i].size();
    }
    return redisAsyncCommandArgv(ac_, fn, privdata, static_cast<int>(args.size()), argv, len) == REDIS_OK;
}

void Connection::command(std::span<const std::string_view> args, Callback done) {
    // A subscriber's connection refuses here too, as does an empty argument list. The refusal is
    // posted, so `done` does not run before command() returns.
    if (!ready_ || ended_ || ac_ == nullptr || !channels_.empty() || args.empty()) {
        return post(std::move(done), std::unexpected(ended_ ? last_error_ : std::string("no connection to Redis")));
    }
    auto pending = std::make_unique<Pending>(Pending{std::move(done)});
    // On failure the unique_ptr still owns the Pending, so the callback can be taken out of it and
    // answered.
    if (!send(args, &Connection::on_reply, pending.get())) {
        return post(std::move(pending->done), std::unexpected(std::string("no connection to Redis")));
    }
    pending.release();  // hiredis hands it back to on_reply, exactly once
    // Only the step from none waiting to one restarts the clock. Idle time must not count against
    // the first command, and later commands must not push the deadline back, or a steady flow of
    // them would hide a silent server.
    if (unanswered_++ == 0) progress_ = Clock::now();
    arm_watchdog();
}

void Connection::close() {
    // Set before the free below, and read when the posted handler runs, so even a loss that fail()
    // has already queued stays unheard.
    closed_ = true;
    ended_ = true;
    ready_ = false;
    watchdog_.cancel();
    // Commands still waiting are answered (with a failure) from here.
    if (ac_ != nullptr) redisAsyncFree(ac_);
}

void Connection::drop(std::string why) {
    // Comes before the free so that last_error_ holds the reason when on_reply() answers the
    // waiting commands with it.
    fail(std::move(why));
    // Called from inside a hiredis callback, this only marks the context, and the free follows
    // when the callback returns. Until then ac_ is still set, which is why the callbacks test
    // ended_ as well.
    if (ac_ != nullptr) redisAsyncFree(ac_);
}

void Connection::fail(std::string why) {
    // The first reason wins. After drop() on a made connection, for example, hiredis calls
    // on_disconnect() during the free, and that second call ends here.
    if (ended_) return;
    ended_ = true;
    ready_ = false;
    last_error_ = why;
    watchdog_.cancel();
    net::post(io_, [weak = weak_from_this(), why = std::move(why)]() mutable {
        const auto self = weak.lock();
        if (self && !self->closed_ && self->events_.lost) self->events_.lost(std::move(why));
    });
}

void Connection::became_ready() {
    ready_ = true;
    progress_ = Clock::now();
    net::post(io_, [weak = weak_from_this()] {
        const auto self = weak.lock();
        // The connection may end between the post and this run; the owner then hears only of the
        // loss.
        if (self && !self->ended_ && self->events_.ready) self->events_.ready();
    });
}

void Connection::replied() {
    // The test keeps the unsigned count from wrapping below zero.
    if (unanswered_ > 0) --unanswered_;
    progress_ = Clock::now();
}

// Keeps at most one timer running. Replies do not move it, they only move progress_, and the
// handler works out on expiry whether time is really up. With a limit of 2000 ms, a command at 0
// sets the timer for 2000; if a reply comes at 1500 while another is awaited, only 500 ms have
// passed at 2000 and the timer is set again for 3500.
void Connection::arm_watchdog() {
    if (watchdog_armed_ || ended_) return;
    const auto limit = ready_ ? timeouts_.reply : timeouts_.connect;
    watchdog_armed_ = true;
    watchdog_.expires_at(progress_ + limit);
    watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self) return;
        self->watchdog_armed_ = false;
        // An error here means the timer was cancelled by fail() or close().
        if (ec || self->ended_) return;
        if (self->ready_ && self->unanswered_ == 0) return;  // nothing awaited: rest until the next command
        const auto limit = self->ready_ ? self->timeouts_.reply : self->timeouts_.connect;
        if (Clock::now() - self->progress_ >= limit) {
            const auto ms = std::to_string(limit.count());
            return self->drop(self->ready_ ? "Redis at " + self->where_ + " did not answer within " + ms + " ms"
                                           : "no connection to Redis at " + self->where_ + " within " + ms + " ms");
        }
        self->arm_watchdog();
    });
}

// Starts one wait for readiness in one direction. A wait fires once, so the handler starts the
// next for as long as hiredis wants it.
void Connection::watch(bool write) {
    bool& waiting = write ? write_waiting_ : read_waiting_;
    // hiredis may ask again while a wait is already running; the flag keeps that from adding a
    // second one.
    if (waiting || ac_ == nullptr) return;
    waiting = true;
    const auto type = write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read;
    socket_.async_wait(type, [weak = weak_from_this(), write](const boost::system::error_code& ec) {
        const auto self = weak.lock();  // kept alive while hiredis works
        if (!self) return;
        (write ? self->write_waiting_ : self->read_waiting_) = false;
        if (ec || self->ac_ == nullptr) return;
        // A reference on purpose: the hiredis call below may change the flag through the add and
        // delete hooks, and the last test must see the new value.
        const bool& wanted = write ? self->writing_ : self->reading_;
        if (wanted) {
            if (write) redisAsyncHandleWrite(self->ac_);
            else redisAsyncHandleRead(self->ac_);
        }
        // hiredis may have freed the context meanwhile, or want no more.
        if (self->ac_ != nullptr && wanted) self->watch(write);
    });
}

void Connection::post(Callback done, Result result) {
    net::post(io_, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void Connection::add_read(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->reading_ = true;
    c->watch(false);
}

// Lowers the flag but leaves the running wait alone; its handler finds nothing wanted and does not
// start another.
void Connection::del_read(void* self) { static_cast<Connection*>(self)->reading_ = false; }

void Connection::add_write(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->writing_ = true;
    c->watch(true);
}

void Connection::del_write(void* self) { static_cast<Connection*>(self)->writing_ = false; }

// hiredis is about to free the context and close its socket: the socket is
// given back first, which ends the waits on it.
void Connection::cleanup(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->reading_ = false;
    c->writing_ = false;
    // release() gives the descriptor back without closing it. Closing it here as well as in
    // hiredis could hit a number already reused for something else.
    if (c->socket_.is_open()) c->socket_.release();
    c->ac_ = nullptr;
    // Commands answered with a null reply do not pass through replied(), so the count is cleared
    // here.
    c->unanswered_ = 0;
}

void Connection::on_connect(const redisAsyncContext* ac, int status) {
    // On failure hiredis frees the context right after this.
    if (status != REDIS_OK) owner(ac)->fail("cannot connect to Redis at " + owner(ac)->where_ + ": " + ended_because(ac));
}

void Connection::on_disconnect(const redisAsyncContext* ac, int) {
    owner(ac)->fail("connection to Redis at " + owner(ac)->where_ + " lost: " + ended_because(ac));
}

void Connection::on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
    // Takes back the ownership that command() released, so the Pending is deleted on each path
    // out.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
    Connection* c = owner(ac);
    if (reply == nullptr) {
        // A null reply means the context is being torn down. After drop() the stored reason is
        // given; after a plain close() there may be none, and the text is built from the context.
        return c->post(std::move(pending->done), std::unexpected(c->ended_ && !c->last_error_.empty()
                                                                     ? c->last_error_
                                                                     : "connection to Redis at " + c->where_ +
                                                                           " lost: " + ended_because(ac)));
    }
    c->replied();
    c->post(std::move(pending->done), copy(*static_cast<redisReply*>(reply)));
}

void Connection::on_setup_reply(redisAsyncContext* ac, void* reply, void*) {
    Connection* c = owner(ac);
    if (reply == nullptr || c->ended_) return;  // the loss is reported once, by whoever saw it
    const auto& r = *static_cast<redisReply*>(reply);
    if (r.type == REDIS_REPLY_ERROR) {
        // Freed by hiredis once this callback returns.
        return c->drop("Redis at " + c->where_ + " refused the connection: " + std::string(r.str, r.len));
    }
    // Set-up replies go past replied() and do not touch unanswered_, which counts only commands
    // from command().
    if (--c->setup_left_ == 0) c->became_ready();
}

// ROLE's answer starts with "master" on a primary.
void Connection::on_role_reply(redisAsyncContext* ac, void* reply, void*) {
    Connection* c = owner(ac);
    if (reply == nullptr || c->ended_) return;
    const auto& r = *static_cast<redisReply*>(reply);
    if (r.type == REDIS_REPLY_ERROR) {
        return c->drop("Redis at " + c->where_ + " refused to say whether it is the primary (ROLE): " +
                       std::string(r.str, r.len) + "; with sentinels the relays' Redis user needs +role");
    }
    // The type is checked before the text is read. An answer of another shape counts as not being
    // the primary.
    const bool primary = r.type == REDIS_REPLY_ARRAY && r.elements > 0 && r.element[0]->type == REDIS_REPLY_STRING &&
                         std::string_view(r.element[0]->str, r.element[0]->len) == "master";
    if (!primary) return c->drop("Redis at " + c->where_ + " is not the primary (a replica)");
    if (--c->setup_left_ == 0) c->became_ready();
}

void Connection::on_subscription(redisAsyncContext* ac, void* reply, void*) {
    Connection* c = owner(ac);
    if (reply == nullptr || c->ended_) return;
    const auto& r = *static_cast<redisReply*>(reply);
    // Confirmations and messages share one layout: the kind, the channel, then a count or the
    // payload. Anything else is ignored.
    if (r.type != REDIS_REPLY_ARRAY || r.elements < 3 || r.element[0]->type != REDIS_REPLY_STRING) return;
    const std::string_view kind(r.element[0]->str, r.element[0]->len);
    if (kind == "subscribe") {
        if (c->setup_left_ > 0 && --c->setup_left_ == 0) c->became_ready();
        return;
    }
    if (kind != "message" || r.element[1]->type != REDIS_REPLY_STRING || r.element[2]->type != REDIS_REPLY_STRING) {
        return;
    }
    // Channel and payload are copied because the reply is gone when the handler runs. ended_ is
    // tested again there, so messages queued before a close are not delivered after it.
    net::post(c->io_, [weak = c->weak_from_this(), channel = std::string(r.element[1]->str, r.element[1]->len),
                       payload = std::string(r.element[2]->str, r.element[2]->len)]() mutable {
        const auto self = weak.lock();
        if (self && !self->ended_ && self->events_.message) self->events_.message(std::move(channel), std::move(payload));
    });
}

}  // namespace relay::redis
