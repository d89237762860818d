#include "logic/store.hpp"

#include "logic/session_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace relay {
namespace {

using rules::client_window_ms;
using rules::id_bytes;
using rules::pair_budget_window_ms;
using rules::companion_purpose;
using rules::phone_purpose;
using rules::pairing_purpose;
using rules::code_purpose;

// The key of a store: kept in the state folder when there is one.
SessionKey store_key(const std::filesystem::path& state_dir) {
    if (state_dir.empty()) return SessionKey::generate();
    auto key = key_for({}, state_dir);
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
}

}  // namespace

std::string phone_token_for(const SessionKey& key, std::string_view id, std::uint32_t pairing) {
    if (pairing == 0) return key.token(phone_purpose, id);
    // "<pairing>.<its MAC>": the number tells the relay which token to derive.
    const auto n = std::to_string(pairing);
    std::string text(id);
    text += ' ';
    text += n;
    return n + '.' + key.token(pairing_purpose, text);
}

std::optional<std::uint32_t> pairing_of(const SessionKey& key, std::string_view id, std::string_view token,
                                        std::uint32_t pairings_max) {
    std::uint32_t pairing = 0;
    if (const auto dot = token.find('.'); dot != std::string_view::npos) {
        const auto number = token.substr(0, dot);
        // Written one way only, so that one pairing has one token.
        if (number.empty() || number.front() == '0') return std::nullopt;
        const auto r = std::from_chars(number.data(), number.data() + number.size(), pairing);
        if (r.ec != std::errc{} || r.ptr != number.data() + number.size() || pairing > pairings_max) {
            return std::nullopt;
        }
    }
    if (!same_digest(digest(token), digest(phone_token_for(key, id, pairing)))) return std::nullopt;
    return pairing;
}

std::uint64_t code_space() {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < code_length; ++i) n *= code_alphabet.size();
    return n;
}

std::uint32_t pair_failure_budget(std::size_t max_sessions, std::uint64_t session_ttl_ms, double takeovers) {
    // Windows follow one another, each an hour long: a lifetime meets at most
    // ceil(ttl / hour) + 1 of them.
    const double windows = static_cast<double>((session_ttl_ms + pair_budget_window_ms - 1) / pair_budget_window_ms + 1);
    const double guesses = takeovers * static_cast<double>(code_space()) /
                           (windows * static_cast<double>(std::max<std::size_t>(max_sessions, 1)));
    return static_cast<std::uint32_t>(std::clamp(std::floor(guesses), 1.0, 1e9));
}

bool is_action(std::string_view action) {
    static constexpr std::array<std::string_view, 5> actions{"next", "previous", "start", "end", "blank"};
    for (auto a : actions) {
        if (a == action) return true;
    }
    return false;
}

Store::Store(StoreLimits limits, const std::filesystem::path& state_dir)
    : limits_(limits),
      key_(store_key(state_dir)),
      creations_(limits.sessions_per_client_per_minute, client_window_ms, limits.max_tracked_clients),
      pair_failures_(limits.pair_failures_per_client_per_minute, client_window_ms, limits.max_tracked_clients),
      pair_budget_(limits.pair_failures_per_hour != 0
                       ? limits.pair_failures_per_hour
                       : pair_failure_budget(limits.max_sessions, limits.session_ttl_ms)) {
    if (state_dir.empty()) return;
    std::vector<JournalEntry> entries;
    auto journal = Journal::open(state_dir / "sessions", entries);
    if (!journal) throw std::runtime_error(journal.error());
    journal_.emplace(std::move(*journal));
    // Expired ones among them go at the first sweep.
    for (auto& e : entries) {
        const auto companion = key_.token(companion_purpose, e.id);
        add(std::move(e.id), e.code_tag, e.expires_at, companion).pairings = e.pairings;
    }
    restored_ = sessions_.size();
}

Session& Store::add(std::string id, std::uint64_t code_tag, std::uint64_t expires_at,
                    std::string_view companion_token) {
    Session s;
    s.id = id;
    s.code_tag = code_tag;
    s.companion_digest = digest(companion_token);
    s.expires_at = expires_at;
    by_code_.emplace(code_tag, id);
    return sessions_.insert_or_assign(std::move(id), std::move(s)).first->second;
}

void Store::remove(std::unordered_map<std::string, Session>::iterator it) {
    by_code_.erase(it->second.code_tag);
    if (!it->second.client.empty()) release(it->second.client, it->first);
    sessions_.erase(it);
}

bool Store::ended(const Session& s, std::uint64_t now) const {
    if (now >= s.expires_at) return true;
    return s.first_poll_by != 0 && !s.companion_seen_at && now >= s.first_poll_by;
}

void Store::hold(const std::string& client, const std::string& id) {
    auto& ids = held_[client];
    if (!ids.empty()) holders_.erase({ids.size(), client});
    ids.push_back(id);
    holders_.insert({ids.size(), client});
}

void Store::release(const std::string& client, const std::string& id) {
    const auto it = held_.find(client);
    if (it == held_.end()) return;
    auto& ids = it->second;
    holders_.erase({ids.size(), client});
    // A client holds at most open_sessions_per_client ids: a short search.
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (ids.empty()) {
        held_.erase(it);
    } else {
        holders_.insert({ids.size(), client});
    }
}

bool Store::evict_for(const std::string& client, std::string* evicted, std::uint64_t now) {
    if (holders_.empty()) return false;
    const auto [most, heaviest] = *holders_.rbegin();
    const auto mine = held_.find(client);
    const std::size_t own = mine == held_.end() ? 0 : mine->second.size();
    // Only a client that holds more than the newcomer would after creating gives one up.
    if (most <= own + 1) return evict_unpolled(evicted, now) || evict_idle(evicted, now);
    // Its oldest session; one never polled goes first if there is one.
    const auto& ids = held_.at(heaviest);
    std::string victim = ids.front();
    for (const auto& id : ids) {
        if (const auto s = sessions_.find(id); s != sessions_.end() && !s->second.companion_seen_at) {
            victim = id;
            break;
        }
    }
    if (evicted != nullptr) *evicted = victim;
    const auto it = sessions_.find(victim);
    if (it == sessions_.end()) {
        release(heaviest, victim);
    } else {
        remove(it);
    }
    return true;
}

bool Store::evict_unpolled(std::string* evicted, std::uint64_t now) {
    const std::uint64_t grace = std::min(limits_.unpolled_grace_ms, limits_.first_poll_ms);
    while (!unpolled_.empty()) {
        const auto& [first_poll_by, id] = unpolled_.front();
        const auto it = sessions_.find(id);
        if (it == sessions_.end() || it->second.companion_seen_at || it->second.first_poll_by != first_poll_by) {
            unpolled_.pop_front();
            continue;
        }
        // The oldest unpolled session is still within its grace: so is every later one.
        if (now + limits_.first_poll_ms < first_poll_by + grace) return false;
        if (evicted != nullptr) *evicted = id;
        unpolled_.pop_front();
        remove(it);
        return true;
    }
    return false;
}

bool Store::companion_idle(const Session& s, std::uint64_t now) const {
    return s.polls_waiting == 0 && s.companion_seen_at && now >= *s.companion_seen_at &&
           now - *s.companion_seen_at >= limits_.idle_companion_ms;
}

bool Store::evict_idle(std::string* evicted, std::uint64_t now) {
    // Listing walks every session: at most ten times a second, however many
    // creations a full store is asked for.
    constexpr std::size_t kept = 64;
    if (now < idle_listed_at_ || now - idle_listed_at_ >= 100) {
        idle_listed_at_ = now;
        std::vector<std::pair<std::uint64_t, std::string>> idle;
        for (const auto& [id, s] : sessions_) {
            if (companion_idle(s, now)) idle.emplace_back(*s.companion_seen_at, id);
        }
        const auto end = idle.begin() + static_cast<std::ptrdiff_t>(std::min(kept, idle.size()));
        std::partial_sort(idle.begin(), end, idle.end());
        idle_.assign(idle.begin(), end);
    }
    while (!idle_.empty()) {
        auto [seen, id] = std::move(idle_.front());
        idle_.pop_front();
        const auto it = sessions_.find(id);
        // Polled again since it was listed: alive after all.
        if (it == sessions_.end() || !companion_idle(it->second, now) || *it->second.companion_seen_at != seen) continue;
        if (evicted != nullptr) *evicted = id;
        remove(it);
        return true;
    }
    return false;
}

std::string Store::phone_token(const Session& session, std::uint32_t pairing) const {
    return phone_token_for(key_, session.id, pairing);
}

std::expected<NewSession, CreateError> Store::create(std::string_view client_view, std::uint64_t now,
                                                     std::string* evicted) {
    const std::string client(client_view);
    if (creations_.exhausted(client, now)) return std::unexpected(CreateError::client_limit);
    if (const auto held = held_.find(client);
        held != held_.end() && held->second.size() >= limits_.open_sessions_per_client) {
        return std::unexpected(CreateError::client_sessions);
    }
    if (sessions_.size() >= limits_.max_sessions) {
        // A full sweep walks every session: at most ten times a second,
        // however many creations a full store is asked for.
        if (now < last_full_sweep_ || now - last_full_sweep_ >= 100) {
            last_full_sweep_ = now;
            sweep(now);
        }
        if (sessions_.size() >= limits_.max_sessions && !evict_for(client, evicted, now)) {
            return std::unexpected(CreateError::store_full);
        }
    }
    if (!creations_.record(client, now)) return std::unexpected(CreateError::client_limit);

    NewSession fresh;
    do {
        fresh.id = random_token(id_bytes);
    } while (sessions_.contains(fresh.id));
    // With 31^8 codes and a bounded store a clash is rare; draw again when it happens.
    std::uint64_t code_tag = 0;
    do {
        fresh.code = random_code();
        code_tag = key_.tag(code_purpose, fresh.code);
    } while (by_code_.contains(code_tag));
    fresh.companion_token = key_.token(companion_purpose, fresh.id);
    fresh.phone_token = phone_token_for(key_, fresh.id, 0);
    fresh.expires_at = now + limits_.session_ttl_ms;

    Session& s = add(fresh.id, code_tag, fresh.expires_at, fresh.companion_token);
    s.client = client;
    s.first_poll_by = now + limits_.first_poll_ms;
    unpolled_.emplace_back(s.first_poll_by, fresh.id);
    hold(client, fresh.id);
    if (journal_ && !journal_->append({fresh.id, fresh.expires_at, code_tag})) ++unjournalled_;
    return fresh;
}

Session* Store::find_live(std::string_view id, std::uint64_t now) {
    const auto it = sessions_.find(std::string(id));
    if (it == sessions_.end() || ended(it->second, now)) return nullptr;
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

Session* Store::for_phone(std::string_view id, std::string_view token, std::uint64_t now, std::uint32_t* pairing) {
    // Checked before the session is looked up, like the companion's.
    const auto found = pairing_of(key_, id, token, limits_.phones_per_code);
    Session* s = find_live(id, now);
    if (s == nullptr || !found) return nullptr;
    if (pairing != nullptr) *pairing = *found;
    return s;
}

std::expected<const Session*, PairError> Store::pair(std::string_view typed, std::string_view client,
                                                     std::uint64_t now) {
    // The window opens with the first attempt after the last one closed; a
    // clock set back opens a new one.
    if (now >= pair_budget_resets_at_ || now + pair_budget_window_ms < pair_budget_resets_at_) {
        pair_budget_resets_at_ = now + pair_budget_window_ms;
        pair_budget_spent_ = 0;
    }
    // A spent budget refuses even the right code: a hit now would be a guess that got through.
    if (pair_budget_spent_ >= pair_budget_) return std::unexpected(PairError::paused);
    if (pair_failures_.exhausted(client, now)) return std::unexpected(PairError::limited);
    const auto code = normalise_code(typed);
    if (code.size() == code_length) {
        if (const auto it = by_code_.find(key_.tag(code_purpose, code)); it != by_code_.end()) {
            if (Session* s = find_live(it->second, now); s != nullptr && s->pairings < limits_.phones_per_code) {
                ++s->pairings;
                // A restarted relay must not hand out this pairing's token again.
                if (journal_ && !journal_->append({s->id, s->expires_at, s->code_tag, s->pairings})) ++unjournalled_;
                return s;
            }
        }
    }
    ++pair_budget_spent_;
    pair_failures_.record(client, now);
    return std::unexpected(PairError::not_found);
}

std::expected<std::uint64_t, EnqueueError> Store::enqueue(Session& session, std::string action, std::uint64_t now) {
    if (session.queue.size() >= limits_.queue_length) return std::unexpected(EnqueueError::queue_full);
    session.queue.push_back({std::move(action), now});
    return ++session.queued;
}

std::optional<std::string> Store::take(Session& session, std::uint64_t now) {
    while (!session.queue.empty()) {
        QueuedCommand next = std::move(session.queue.front());
        session.queue.erase(session.queue.begin());
        ++session.delivered;
        // A tap the presenter made long ago would turn a slide they no longer expect.
        if (now >= next.sent_at && now - next.sent_at > limits_.command_max_age_ms) {
            session.dropped = session.delivered;
            continue;
        }
        return std::move(next.action);
    }
    return std::nullopt;
}

void Store::phone_seen(Session& session, std::string_view phone_id, std::uint64_t now) {
    const auto hash = std::hash<std::string_view>{}(phone_id);
    auto& phones = session.phones;
    // Keeps the few seen last: a page that went away is forgotten in turn.
    constexpr std::size_t kept = rules::phones_kept;
    for (auto& p : phones) {
        if (p.id_hash == hash) {
            p.seen_at = now;
            return;
        }
    }
    if (phones.size() < kept) {
        phones.push_back({hash, now});
        return;
    }
    *std::min_element(phones.begin(), phones.end(),
                      [](const PhoneSeen& a, const PhoneSeen& b) { return a.seen_at < b.seen_at; }) = {hash, now};
}

void Store::pairing_used(Session& session, std::uint32_t pairing) {
    auto& used = session.pairings_used;
    if (pairing == 0 || std::find(used.begin(), used.end(), pairing) != used.end()) return;
    used.push_back(pairing);
}

std::size_t Store::phones(const Session& session, std::uint64_t now) const {
    constexpr std::uint64_t recent_ms = rules::phone_recent_ms;
    const auto pages = std::count_if(session.phones.begin(), session.phones.end(), [&](const PhoneSeen& p) {
        return now < p.seen_at || now - p.seen_at <= recent_ms;
    });
    return static_cast<std::size_t>(pages) + session.pairings_used.size();
}

std::vector<std::string> Store::sweep(std::uint64_t now) {
    std::vector<std::string> ended;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // A session known again from the journal has its minute to be polled
        // from the first sweep on: one whose computer is gone (or that was
        // never polled before the restart) does not live out its lifetime.
        if (it->second.first_poll_by == 0 && !it->second.companion_seen_at) {
            it->second.first_poll_by = now + limits_.first_poll_ms;
        }
        if (this->ended(it->second, now)) {
            ended.push_back(it->first);
            const auto gone = it;
            it = std::next(it);
            remove(gone);
        } else {
            it = std::next(it);
        }
    }
    while (!unpolled_.empty()) {
        const auto it = sessions_.find(unpolled_.front().second);
        if (it != sessions_.end() && !it->second.companion_seen_at) break;
        unpolled_.pop_front();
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
    for (const auto& [id, s] : sessions_) live.push_back({id, s.expires_at, s.code_tag, s.pairings});
    journal_->rewrite(live);
}

}  // namespace relay
