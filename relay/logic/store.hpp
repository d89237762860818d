// Live sessions: their credentials, pairing codes and command queues. Kept in
// memory and touched from one thread only; every time is passed in, in
// milliseconds since the Unix epoch, so the store runs on any clock. Given a
// state folder, the store keeps its key and a journal of its sessions there,
// and a store made later on the same folder knows those sessions again.
#pragma once

#include "journal.hpp"
#include "rate_limit.hpp"
#include "secrets.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

struct StoreLimits {
    std::uint64_t session_ttl_ms = 4ull * 60 * 60 * 1000;
    std::size_t max_sessions = 10000;
    std::size_t queue_length = 16;
    std::uint32_t sessions_per_client_per_minute = 20;
    std::uint32_t pair_failures_per_client_per_minute = 10;
    std::size_t max_tracked_clients = 100000;
};

// The five slide actions a phone may send.
bool is_action(std::string_view action);

struct Session {
    std::string id;
    std::uint64_t code_tag = 0;  // the pairing code's keyed tag; the code itself is not kept
    Digest companion_digest{};
    Digest phone_digest{};
    std::uint64_t expires_at = 0;
    // At most a few commands, usually none: a vector allocates nothing until
    // the first arrives (an empty deque already holds a block), and taking the
    // oldest of a handful is cheap.
    std::vector<std::string> queue;
    std::uint64_t queued = 0;     // commands ever accepted
    std::uint64_t delivered = 0;  // commands ever handed to the companion
    std::optional<std::uint64_t> companion_seen_at;
    std::uint32_t polls_waiting = 0;  // companion polls held open right now
};

// What creating a session hands out once; only digests of the tokens stay.
struct NewSession {
    std::string id;
    std::string code;
    std::string companion_token;
    std::string phone_token;
    std::uint64_t expires_at = 0;
};

enum class CreateError { client_limit, store_full };
enum class PairError { not_found, limited };
enum class EnqueueError { queue_full };

class Store {
public:
    // Without a state folder the key is new and the sessions are forgotten
    // with the store. With one, the key is read from (or made in) its file
    // "key" and sessions are journalled in "sessions"; the folder is made,
    // private to its owner, when missing. Throws std::runtime_error when the
    // folder or its files cannot be used.
    explicit Store(StoreLimits limits, const std::filesystem::path& state_dir = {});

    std::expected<NewSession, CreateError> create(std::string_view client, std::uint64_t now);

    // A live session whose token matches, or nothing: an unknown session, an
    // expired one and a wrong token are not told apart.
    Session* for_companion(std::string_view id, std::string_view token, std::uint64_t now);
    Session* for_phone(std::string_view id, std::string_view token, std::uint64_t now);
    // A live session by id, for a poll that is already authorised and waiting.
    Session* live(std::string_view id, std::uint64_t now);

    // The live session whose code matches `typed`. Failed look-ups count
    // against the client; once it has used them up every look-up is refused.
    std::expected<const Session*, PairError> pair(std::string_view typed, std::string_view client,
                                                  std::uint64_t now);

    // The token a phone uses for `session`; pairing by code hands it out.
    std::string phone_token(const Session& session) const;

    // Queues an action; returns its sequence number in the session (1, 2, ...).
    std::expected<std::uint64_t, EnqueueError> enqueue(Session& session, std::string action);
    // The oldest queued action, handed out once.
    std::optional<std::string> take(Session& session);

    // Removes expired sessions and stale rate-limit windows; returns the ids removed.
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
    void add(std::string id, std::uint64_t code_tag, std::uint64_t expires_at, std::string_view companion_token,
             std::string_view phone_token);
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
};

}  // namespace relay
