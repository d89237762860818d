// The sessions kept in Redis, shared by every relay that uses the same Redis
// and the same key. Each step of a request is one Lua script, so that it is
// atomic across relays; every key lives as long as what it describes. Kept:
//   vz:s:<id>       a session: its code's tag, expiry, creator, pairings,
//                   command counters, the companion's last poll, and its
//                   phones: the remote link's pages seen ('@' and a hash of
//                   the page's id) and the code's pairings used ('=<n>')
//   vz:q:<id>       its queued commands ("<sent at> <action> <seal>", the seal
//                   an HMAC of the session, time and action under the key)
//   vz:c:<xx>       the sessions whose pairing codes' keyed tags begin with
//                   the hex digits xx, by tag (a small hash each)
//   vz:live         live sessions by expiry (the relay-wide cap)
//   vz:h:<client>   one creator's open sessions by expiry (the per-client cap)
//   vz:holders      creators by how many sessions they hold (who gives one up
//                   when the relay is full)
//   vz:held_until   creators by when their last session ends (then they
//                   leave vz:holders)
//   vz:rc:<client>, vz:rp:<client>, vz:pb
//                   sessions created and wrong codes tried by a client this
//                   minute, and wrong codes from everyone this hour; with
//                   vz:rc:#clients and vz:rp:#clients listing the clients
//                   counted on their own, and #overflow windows for the rest
// Never a token or a pairing code: tokens are derived from the key, codes are
// kept as their keyed tag. A command is stored before it is acknowledged;
// each one stored publishes its session's id on vz:wake, and each settled
// command "<id> <delivered>" on vz:delivered, for the relays holding polls.
// With replicas (Replication), a tap is acknowledged, and a taken command
// handed out, only once a replica has it too (WAIT).
#pragma once

#include "redis/client.hpp"
#include "redis/redis_slides.hpp"
#include "logic/sessions.hpp"
#include "logic/secrets.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace relay::redis {

inline constexpr std::string_view wake_channel = "vz:wake";
inline constexpr std::string_view delivered_channel = "vz:delivered";

class RedisSessions final : public Sessions {
public:
    // `client` must outlive this.
    RedisSessions(Client& client, SessionKey key, StoreLimits limits, Replication replication = {});

    const StoreLimits& limits() const override { return limits_; }
    void create(std::string client, std::uint64_t now, Answer<Created> done) override;
    void poll(std::string id, std::string token, std::uint64_t now, std::uint64_t hold_ms,
              Answer<std::optional<Polled>> done) override;
    void finish_poll(std::string id, bool take, std::uint64_t now, Answer<std::optional<Polled>> done) override;
    void abandon_poll(std::string id, std::uint64_t now) override;
    void enqueue(std::string id, std::string token, std::string action, std::uint64_t now,
                 Answer<std::optional<Queued>> done) override;
    void status(std::string id, std::string token, std::string phone, std::uint64_t now,
                Answer<std::optional<SessionState>> done) override;
    void state(std::string id, std::uint64_t now, Answer<std::optional<SessionState>> done) override;
    void pair(std::string typed, std::string client, std::uint64_t now, Answer<Paired> done) override;
    std::string phone_token(const std::string& id, std::uint32_t pairing) const override;
    // Where to tell that the replicas stopped or started again confirming writes.
    void on_note(std::move_only_function<void(const std::string&)> note) { note_ = std::move(note); }
    std::vector<std::string> sweep(std::uint64_t) override { return {}; }

private:
    bool authorised(std::string_view purpose, const std::string& id, const std::string& token) const;
    // The pairing whose token a phone presented (see phone_token_for()), or nothing.
    std::optional<std::uint32_t> phone_pairing(const std::string& id, const std::string& token) const;
    // The word of a command as the take script found it queued, when its seal
    // is this relay group's, the word is one of the five and it was not sent
    // from the future; nothing otherwise (the command is dropped).
    std::optional<std::string> opened_command(const std::string& id, std::string_view entry, std::uint64_t now) const;
    void create_attempt(std::string client, std::uint64_t now, int attempts_left, Answer<Created> done);
    void take(std::string id, bool take_next, std::uint64_t hold_ms, std::uint64_t now, Answer<std::optional<Polled>> done);
    void read_state(std::string id, std::string phone, std::uint32_t pairing, std::uint64_t now,
                    Answer<std::optional<SessionState>> done);
    // Asks whether the replicas asked for have every write sent so far on
    // the connection (see Replication); `then` runs with `kept` when they
    // do, or when writes go on without them, `unconfirmed` when the write is
    // not to be relied on, or `lost` (and why) when the connection was lost
    // meanwhile.
    enum class Kept : unsigned char { kept, unconfirmed, lost };
    void replicated(std::move_only_function<void(Kept, std::string why)> then);

    Client& client_;
    SessionKey key_;
    StoreLimits limits_;
    Replication replication_;
    // Since when the replicas have not confirmed writes; none while they do.
    std::optional<std::chrono::steady_clock::time_point> unconfirmed_since_;
    std::move_only_function<void(const std::string&)> note_;
    std::uint32_t pair_budget_;
};

// The sessions in Redis with the two connections they need: one for the
// steps' commands, one listening on the channels above, whose messages it
// reads and reports as the events of SessionEvents.
class RedisHome final : public SessionHome {
public:
    // With sentinels in `address`, a third connection listens to them and
    // moves the other two to a new primary as soon as they announce it.
    RedisHome(net::io_context& io, const Address& address, SessionKey key, StoreLimits limits,
              SlideLimits slide_limits = {}, LinkOptions link = {}, Replication replication = {});

    Sessions& sessions() override { return sessions_; }
    Slides& slides() override { return slides_; }
    // Connects both, and waits until Redis answers on both or `limit` has passed.
    std::expected<void, std::string> open(SessionEvents& events, std::chrono::milliseconds limit) override;
    void close() override;

private:
    void state_changed(const char* what, bool up, const std::string& why);
    void message(const std::string& channel, const std::string& payload);

    net::io_context& io_;
    std::unique_ptr<Client> commands_;
    std::unique_ptr<Subscriber> listener_;
    std::unique_ptr<Subscriber> switches_;  // the sentinels' announcements of a new primary
    std::string primary_name_;
    RedisSessions sessions_;
    RedisSlides slides_;
    SessionEvents* events_ = nullptr;
};

}  // namespace relay::redis
