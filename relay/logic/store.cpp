#include "store.hpp"

#include <array>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace relay {
namespace {

constexpr std::uint64_t minute_ms = 60 * 1000;
constexpr std::size_t id_bytes = 16;     // 128 bits

constexpr std::string_view companion_purpose = "companion";
constexpr std::string_view phone_purpose = "phone";
constexpr std::string_view code_purpose = "code";

// The key of a store: kept in the state folder when there is one.
SessionKey key_for(const std::filesystem::path& state_dir) {
    if (state_dir.empty()) return SessionKey::generate();
    std::error_code ec;
    if (std::filesystem::create_directories(state_dir, ec)) {
        std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    if (ec) throw std::runtime_error("cannot make the state folder " + state_dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(state_dir, ec)) {
        throw std::runtime_error(state_dir.string() + " is not a folder");
    }
    auto key = SessionKey::load_or_create(state_dir / "key");
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
}

}  // namespace

bool is_action(std::string_view action) {
    static constexpr std::array<std::string_view, 5> actions{"next", "previous", "start", "end", "blank"};
    for (auto a : actions) {
        if (a == action) return true;
    }
    return false;
}

Store::Store(StoreLimits limits, const std::filesystem::path& state_dir)
    : limits_(limits),
      key_(key_for(state_dir)),
      creations_(limits.sessions_per_client_per_minute, minute_ms, limits.max_tracked_clients),
      pair_failures_(limits.pair_failures_per_client_per_minute, minute_ms, limits.max_tracked_clients) {
    if (state_dir.empty()) return;
    std::vector<JournalEntry> entries;
    auto journal = Journal::open(state_dir / "sessions", entries);
    if (!journal) throw std::runtime_error(journal.error());
    journal_.emplace(std::move(*journal));
    // Expired ones among them go at the first sweep.
    for (auto& e : entries) {
        const auto companion = key_.token(companion_purpose, e.id);
        const auto phone = key_.token(phone_purpose, e.id);
        add(std::move(e.id), e.code_tag, e.expires_at, companion, phone);
    }
    restored_ = sessions_.size();
}

void Store::add(std::string id, std::uint64_t code_tag, std::uint64_t expires_at, std::string_view companion_token,
               std::string_view phone_token) {
    Session s;
    s.id = id;
    s.code_tag = code_tag;
    s.companion_digest = digest(companion_token);
    s.phone_digest = digest(phone_token);
    s.expires_at = expires_at;
    by_code_.emplace(code_tag, id);
    sessions_.insert_or_assign(std::move(id), std::move(s));
}

std::string Store::phone_token(const Session& session) const { return key_.token(phone_purpose, session.id); }

std::expected<NewSession, CreateError> Store::create(std::string_view client, std::uint64_t now) {
    if (creations_.exhausted(client, now)) return std::unexpected(CreateError::client_limit);
    if (sessions_.size() >= limits_.max_sessions) {
        sweep(now);
        if (sessions_.size() >= limits_.max_sessions) return std::unexpected(CreateError::store_full);
    }
    if (!creations_.record(client, now)) return std::unexpected(CreateError::client_limit);

    NewSession fresh;
    do {
        fresh.id = random_token(id_bytes);
    } while (sessions_.contains(fresh.id));
    // With 31^6 codes and a bounded store a clash is rare; draw again when it happens.
    std::uint64_t code_tag = 0;
    do {
        fresh.code = random_code();
        code_tag = key_.tag(code_purpose, fresh.code);
    } while (by_code_.contains(code_tag));
    fresh.companion_token = key_.token(companion_purpose, fresh.id);
    fresh.phone_token = key_.token(phone_purpose, fresh.id);
    fresh.expires_at = now + limits_.session_ttl_ms;

    add(fresh.id, code_tag, fresh.expires_at, fresh.companion_token, fresh.phone_token);
    if (journal_ && !journal_->append({fresh.id, fresh.expires_at, code_tag})) ++unjournalled_;
    return fresh;
}

Session* Store::find_live(std::string_view id, std::uint64_t now) {
    const auto it = sessions_.find(std::string(id));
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
        if (const auto it = by_code_.find(key_.tag(code_purpose, code)); it != by_code_.end()) {
            if (const Session* s = find_live(it->second, now)) return s;
        }
    }
    pair_failures_.record(client, now);
    return std::unexpected(PairError::not_found);
}

std::expected<std::uint64_t, EnqueueError> Store::enqueue(Session& session, std::string action) {
    if (session.queue.size() >= limits_.queue_length) return std::unexpected(EnqueueError::queue_full);
    session.queue.push_back(std::move(action));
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
            by_code_.erase(it->second.code_tag);
            ended.push_back(it->first);
            it = sessions_.erase(it);
        } else {
            it = std::next(it);
        }
    }
    creations_.sweep(now);
    pair_failures_.sweep(now);
    compact_journal();
    return ended;
}

void Store::compact_journal() {
    // Rewritten once most of its lines are of sessions that ended: the file
    // stays within a small multiple of the live sessions.
    if (!journal_ || journal_->lines() <= 2 * sessions_.size() + 1024) return;
    std::vector<JournalEntry> live;
    live.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) live.push_back({id, s.expires_at, s.code_tag});
    journal_->rewrite(live);
}

}  // namespace relay
