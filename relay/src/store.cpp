/*
 * Keeps the relay's sessions, from creation through pairing and the passing on of actions until
 * they expire. create files a session in sessions_ by its id and its code in by_code_, and sweep
 * removes both entries together; pair goes from a typed code through by_code_ to the live session.
 * A caller first gets a Session from a lookup that checks expiry, then hands it to enqueue or
 * take, which check neither token nor expiry. Time comes in as now, in milliseconds, so nothing
 * here reads a clock.
 */
#include "store.hpp"

#include <array>
#include <iterator>
#include <utility>

namespace relay {
namespace {

constexpr std::uint64_t minute_ms = 60 * 1000;
constexpr std::size_t id_bytes = 16;     // 128 bits
constexpr std::size_t token_bytes = 32;  // 256 bits

}  // namespace

// Compares the whole string and its case, so "NEXT" and an empty action are both refused.
bool is_action(std::string_view action) {
    static constexpr std::array<std::string_view, 5> actions{"next", "previous", "start", "end", "blank"};
    for (auto a : actions) {
        if (a == action) return true;
    }
    return false;
}

Store::Store(StoreLimits limits)
    : limits_(limits),
      creations_(limits.sessions_per_client_per_minute, minute_ms, limits.max_tracked_clients),
      pair_failures_(limits.pair_failures_per_client_per_minute, minute_ms, limits.max_tracked_clients) {}

std::expected<NewSession, CreateError> Store::create(std::string_view client, std::uint64_t now) {
    // Asked before anything is recorded, so a client turned away by a full store has no creation
    // counted against it.
    if (creations_.exhausted(client, now)) return std::unexpected(CreateError::client_limit);
    if (sessions_.size() >= limits_.max_sessions) {
        // Expired sessions hold their places until swept, so they are cleared before the store is
        // reported full.
        sweep(now);
        if (sessions_.size() >= limits_.max_sessions) return std::unexpected(CreateError::store_full);
    }
    if (!creations_.record(client, now)) return std::unexpected(CreateError::client_limit);

    NewSession fresh;
    do {
        fresh.id = random_token(id_bytes);
    } while (sessions_.contains(fresh.id));
    // With 31^6 codes and a bounded store a clash is rare; draw again when it happens.
    do {
        fresh.code = random_code();
    } while (by_code_.contains(fresh.code));
    fresh.companion_token = random_token(token_bytes);
    fresh.phone_token = random_token(token_bytes);
    fresh.expires_at = now + limits_.session_ttl_ms;

    Session s;
    s.id = fresh.id;
    s.code = fresh.code;
    s.companion_digest = digest(fresh.companion_token);
    s.phone_token = fresh.phone_token;
    s.phone_digest = digest(fresh.phone_token);
    s.created_at = now;
    s.expires_at = fresh.expires_at;
    // Must come before the next line, which moves from s and takes its code along.
    by_code_.emplace(s.code, s.id);
    sessions_.emplace(s.id, std::move(s));
    return fresh;
}

Session* Store::find_live(std::string_view id, std::uint64_t now) {
    const auto it = sessions_.find(std::string(id));
    // The end is exclusive: with expires_at 5000 a session is live at 4999 and gone at 5000, even
    // if sweep has not run. The pointer returned is into sessions_ and must not be used once the
    // entry is erased.
    if (it == sessions_.end() || now >= it->second.expires_at) return nullptr;
    return &it->second;
}

Session* Store::live(std::string_view id, std::uint64_t now) { return find_live(id, now); }

Session* Store::for_companion(std::string_view id, std::string_view token, std::uint64_t now) {
    // The digest is computed whether or not the session exists, so the time
    // taken does not tell an unknown session from a wrong token.
    const Digest presented = digest(token);
    Session* s = find_live(id, now);
    if (s == nullptr || !same_digest(presented, s->companion_digest)) return nullptr;
    return s;
}

Session* Store::for_phone(std::string_view id, std::string_view token, std::uint64_t now) {
    const Digest presented = digest(token);
    Session* s = find_live(id, now);
    if (s == nullptr || !same_digest(presented, s->phone_digest)) return nullptr;
    return s;
}

std::expected<const Session*, PairError> Store::pair(std::string_view typed, std::string_view client,
                                                     std::uint64_t now) {
    if (pair_failures_.exhausted(client, now)) return std::unexpected(PairError::limited);
    const auto code = normalise_code(typed);
    if (code.size() == code_length) {
        if (const auto it = by_code_.find(code); it != by_code_.end()) {
            if (const Session* s = find_live(it->second, now)) return s;
        }
    }
    // An unknown code, one of the wrong length and an expired session's code all count as
    // failures; a successful pairing does not.
    pair_failures_.record(client, now);
    return std::unexpected(PairError::not_found);
}

std::expected<std::uint64_t, EnqueueError> Store::enqueue(Session& session, std::string action) {
    if (session.queue.size() >= limits_.queue_length) return std::unexpected(EnqueueError::queue_full);
    session.queue.push_back(std::move(action));
    // take does not lower queued, so the new count serves as the action's number: after two
    // earlier actions, taken or not, the next one gets 3.
    return ++session.queued;
}

std::optional<std::string> Store::take(Session& session) {
    if (session.queue.empty()) return std::nullopt;
    std::string action = std::move(session.queue.front());
    session.queue.erase(session.queue.begin());
    ++session.delivered;
    return action;
}

std::vector<std::string> Store::sweep(std::uint64_t now) {
    std::vector<std::string> ended;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now >= it->second.expires_at) {
            // The code is read from the session itself, so this has to come before the session is
            // erased.
            by_code_.erase(it->second.code);
            ended.push_back(it->first);
            it = sessions_.erase(it);
        } else {
            it = std::next(it);
        }
    }
    creations_.sweep(now);
    pair_failures_.sweep(now);
    return ended;
}

}  // namespace relay
