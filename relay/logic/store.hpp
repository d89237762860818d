// Live sessions: their credentials, pairing codes and command queues. Kept in
// memory and touched from one thread only; every time is passed in, in
// milliseconds since the Unix epoch, so the store runs on any clock. Given a
// state folder, the store keeps its key and a journal of its sessions there,
// and a store made later on the same folder knows those sessions again.
#pragma once

#include "logic/journal.hpp"
#include "logic/rate_limit.hpp"
#include "logic/secrets.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

// Every limit is a plain counter over a window, or a count of live things,
// so that a store shared by several relays can keep the same ones.
struct StoreLimits {
    std::uint64_t session_ttl_ms = 4ull * 60 * 60 * 1000;
    std::size_t max_sessions = 10000;
    std::size_t queue_length = 16;
    std::uint32_t sessions_per_client_per_minute = 20;
    // Sessions one client may hold open at once.
    std::size_t open_sessions_per_client = 50;
    // A session whose companion has not polled this long after its creation ends.
    std::uint64_t first_poll_ms = 60 * 1000;
    // A full store gives a newcomer the oldest session that has gone this
    // long without a first poll (a companion polls within a moment of making
    // its session), when no client holds more sessions than the newcomer would.
    std::uint64_t unpolled_grace_ms = 10 * 1000;
    // When no unpolled session can give way either, a full store gives the
    // newcomer the session whose companion has been idle longest: no poll of
    // it waiting, and none for at least this long (a live companion always
    // has a poll waiting or just finished; about twice the poll hold).
    std::uint64_t idle_companion_ms = 40 * 1000;
    std::uint32_t pair_failures_per_client_per_minute = 10;
    // Wrong codes from all clients together per hour: once spent, pairing by
    // code is refused for everyone until the hour is over. 0: derived from
    // max_sessions and session_ttl_ms by pair_failure_budget().
    std::uint32_t pair_failures_per_hour = 0;
    // Phones that one code may pair; the code pairs no more after that.
    std::uint32_t phones_per_code = 3;
    // A command not taken by the companion this long after it was sent is dropped.
    std::uint64_t command_max_age_ms = 5000;
    std::size_t max_tracked_clients = 100000;
};

inline constexpr std::uint64_t hour_ms = 60ull * 60 * 1000;

// How many pairing codes there are.
std::uint64_t code_space();
// The wrong codes that all clients together may try per hour so that, with
// `max_sessions` sessions living `session_ttl_ms` each, the expected number
// of sessions whose code is guessed in one lifetime stays below `takeovers`:
// a lifetime overlaps at most ceil(ttl/hour) + 1 hourly windows, and each guess
// finds one of the live codes with probability max_sessions / code_space().
std::uint32_t pair_failure_budget(std::size_t max_sessions, std::uint64_t session_ttl_ms, double takeovers = 0.009);

// Every phone token names the pairing it was handed out for: 0 is the
// session's own, in the remote link that the QR code shows; 1, 2, ... are the
// phones that the code paired, in turn, each with a token of its own, so that
// a session can tell how many of them are in use. Tokens are derived from the
// key, so a relay that knows the key checks any of them without a store.
std::string phone_token_for(const SessionKey& key, std::string_view id, std::uint32_t pairing);
// Which pairing of session `id` `token` was handed out for, or nothing when
// it is no phone token of that session; pairings above `pairings_max` are none.
std::optional<std::uint32_t> pairing_of(const SessionKey& key, std::string_view id, std::string_view token,
                                        std::uint32_t pairings_max);

// The five slide actions a phone may send.
bool is_action(std::string_view action);

struct QueuedCommand {
    std::string action;
    std::uint64_t sent_at = 0;
};

// A phone page seen asking for its session's status: the page names itself
// with a random id of its own, kept here only as a hash.
struct PhoneSeen {
    std::uint64_t id_hash = 0;
    std::uint64_t seen_at = 0;
};

struct Session {
    std::string id;
    std::uint64_t code_tag = 0;  // the pairing code's keyed tag; the code itself is not kept
    Digest companion_digest{};
    std::uint64_t expires_at = 0;
    std::string client;  // the client key of its creator; empty when known again from the journal
    // The end of a session whose companion has not polled yet; 0: not set
    // yet (known again from the journal: set at the next sweep).
    std::uint64_t first_poll_by = 0;
    std::uint32_t pairings = 0;  // phones paired with its code
    // The code's pairings whose tokens some request used, in the order first used.
    std::vector<std::uint32_t> pairings_used;
    // At most a few commands, usually none: a vector allocates nothing until
    // the first arrives (an empty deque already holds a block), and taking the
    // oldest of a handful is cheap.
    std::vector<QueuedCommand> queue;
    std::uint64_t queued = 0;     // commands ever accepted: the last one's number
    // Commands are settled in order, each handed to the companion or dropped
    // for its age: every command numbered up to `delivered` is settled, and
    // `dropped` is the number of the last one that was dropped (0: none).
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    std::optional<std::uint64_t> companion_seen_at;
    std::uint32_t polls_waiting = 0;  // companion polls held open right now
    std::vector<PhoneSeen> phones;   // pages of the remote link seen lately: a handful at most
};

// What creating a session hands out once; only digests of the tokens stay.
struct NewSession {
    std::string id;
    std::string code;
    std::string companion_token;
    std::string phone_token;
    std::uint64_t expires_at = 0;
};

enum class CreateError { client_limit, client_sessions, store_full };
// limited: this client tried too many wrong codes; paused: all clients did.
enum class PairError { not_found, limited, paused };
enum class EnqueueError { queue_full };

class Store {
public:
    // Without a state folder the key is new and the sessions are forgotten
    // with the store. With one, the key is read from (or made in) its file
    // "key" and sessions are journalled in "sessions"; the folder is made,
    // private to its owner, when missing. Throws std::runtime_error when the
    // folder or its files cannot be used.
    explicit Store(StoreLimits limits, const std::filesystem::path& state_dir = {});

    // `client` is the creator's client key (see client_key()). When the
    // store is full, the client that holds the most sessions loses its oldest
    // one to a client that holds fewer; `evicted` then names it.
    std::expected<NewSession, CreateError> create(std::string_view client, std::uint64_t now,
                                                  std::string* evicted = nullptr);

    // A live session whose token matches, or nothing: an unknown session, an
    // expired one and a wrong token are not told apart.
    Session* for_companion(std::string_view id, std::string_view token, std::uint64_t now);
    // A phone's token names its pairing (see phone_token_for()): `pairing`, when given, receives it.
    Session* for_phone(std::string_view id, std::string_view token, std::uint64_t now,
                       std::uint32_t* pairing = nullptr);
    // A live session by id, for a poll that is already authorised and waiting.
    Session* live(std::string_view id, std::uint64_t now);

    // The live session whose code matches `typed` and has paired fewer than
    // phones_per_code phones. Failed look-ups count against the client and
    // against all clients together; once either has used them up every
    // look-up is refused.
    std::expected<const Session*, PairError> pair(std::string_view typed, std::string_view client,
                                                  std::uint64_t now);
    // When pairing by code opens again after all clients used up their wrong codes.
    std::uint64_t pairing_resumes_at() const { return pair_budget_resets_at_; }

    // The token of `session`'s pairing `pairing` (0: the remote link's own);
    // pairing by code hands out the pairing's own.
    std::string phone_token(const Session& session, std::uint32_t pairing = 0) const;

    // Queues an action; returns its sequence number in the session (1, 2, ...).
    std::expected<std::uint64_t, EnqueueError> enqueue(Session& session, std::string action, std::uint64_t now);
    // The oldest queued action that is not too old, handed out once; older
    // ones before it are dropped.
    std::optional<std::string> take(Session& session, std::uint64_t now);

    // Notes that the page `phone_id` of the remote link asked about `session`.
    void phone_seen(Session& session, std::string_view phone_id, std::uint64_t now);
    // Notes that a request used the token of the code's pairing `pairing`.
    void pairing_used(Session& session, std::uint32_t pairing);
    // The phones on `session`: pages of the remote link seen lately, and
    // every phone the code paired whose token has been used.
    std::size_t phones(const Session& session, std::uint64_t now) const;

    // Removes expired sessions, sessions never polled in time and stale
    // rate-limit windows; returns the ids removed.
    std::vector<std::string> sweep(std::uint64_t now);

    std::size_t size() const { return sessions_.size(); }
    const StoreLimits& limits() const { return limits_; }
    // Sessions known again from the journal when the store was made.
    std::size_t restored() const { return restored_; }
    // Sessions whose journal line could not be written: they work, but a
    // restarted relay will not know them.
    std::uint64_t unjournalled() const { return unjournalled_; }

private:
    Session* find_live(std::string_view id, std::uint64_t now);
    // Files a session whose tokens are already derived.
    Session& add(std::string id, std::uint64_t code_tag, std::uint64_t expires_at, std::string_view companion_token);
    void remove(std::unordered_map<std::string, Session>::iterator it);
    bool ended(const Session& s, std::uint64_t now) const;
    void hold(const std::string& client, const std::string& id);
    void release(const std::string& client, const std::string& id);
    // Makes room for `client` in a full store: a session of the client that
    // holds the most, if that is more than `client` would; else the oldest
    // session left unpolled past its grace; else the session whose companion
    // has been idle longest. False when there is none of them.
    bool evict_for(const std::string& client, std::string* evicted, std::uint64_t now);
    bool evict_unpolled(std::string* evicted, std::uint64_t now);
    bool evict_idle(std::string* evicted, std::uint64_t now);
    bool companion_idle(const Session& s, std::uint64_t now) const;
    void compact_journal();

    StoreLimits limits_;
    SessionKey key_;
    std::optional<Journal> journal_;
    std::size_t restored_ = 0;
    std::uint64_t unjournalled_ = 0;
    std::unordered_map<std::string, Session> sessions_;
    std::unordered_map<std::uint64_t, std::string> by_code_;  // code tag -> session id
    RateLimiter creations_;
    RateLimiter pair_failures_;
    // Wrong codes from all clients: one counter over an hourly window.
    std::uint32_t pair_budget_;
    std::uint64_t pair_budget_resets_at_ = 0;
    std::uint32_t pair_budget_spent_ = 0;
    // Open sessions by creator, oldest first, and the creators by how many they hold.
    std::unordered_map<std::string, std::vector<std::string>> held_;
    std::set<std::pair<std::size_t, std::string>> holders_;
    // Sessions in the order they were made, with the end of their first-poll
    // window; an entry goes once its session is polled or gone and it is at
    // the front, so only about a first-poll window's worth stays.
    std::deque<std::pair<std::uint64_t, std::string>> unpolled_;
    std::uint64_t last_full_sweep_ = 0;
    // Sessions whose companions were idle when last listed, idle longest
    // first: listed anew at most ten times a second, like the full sweep.
    std::deque<std::pair<std::uint64_t, std::string>> idle_;
    std::uint64_t idle_listed_at_ = 0;
};

}  // namespace relay
