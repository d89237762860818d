/*
 * Limits repeated log lines: the first event of a kind from a client gives a line and opens a
 * window, and repeats inside it are only counted. note runs expire first, which closes old windows
 * and moves their counts to a shared total that the next written line reports, whatever its key.
 */
#include "logic/audit.hpp"

#include <utility>

namespace relay {

AuditLog::AuditLog(std::uint64_t interval_ms, std::size_t max_keys) : interval_ms_(interval_ms), max_keys_(max_keys) {}

void AuditLog::expire(std::uint64_t now) {
    // A few at a time, oldest first: each call costs O(1) amortised.
    for (int budget = 4; budget > 0 && !opened_.empty(); --budget) {
        const Opened& front = opened_.front();
        if (now >= front.start_ms && now - front.start_ms < interval_ms_) return;
        const auto it = entries_.find(front.key);
        // A key reopened since then has a different start, so its old queue record must not remove
        // it.
        if (it != entries_.end() && it->second.start_ms == front.start_ms) {
            unwritten_elsewhere_ += it->second.unwritten;
            entries_.erase(it);
        }
        opened_.pop_front();
    }
}

std::optional<std::string> AuditLog::note(std::string_view kind, std::string_view client, std::uint64_t now) {
    // With an interval of 60000, events at 1000, 2000 and 3000 give one line and a count of 2; at
    // 61000 the window expires here and the new line reports 2.
    expire(now);
    std::string key = std::string(kind) + " from " + std::string(client);
    // Once the table is full, new clients share one key per kind instead of adding their own.
    if (!entries_.contains(key) && entries_.size() >= max_keys_) key = std::string(kind) + " from other addresses";
    auto [it, fresh] = entries_.try_emplace(key, Entry{now, 0});
    Entry& e = it->second;
    const bool over = now < e.start_ms || now - e.start_ms >= interval_ms_;
    if (!fresh && !over) {
        ++e.unwritten;
        return std::nullopt;
    }
    std::string line = key;
    const std::uint64_t counted = e.unwritten + unwritten_elsewhere_;
    unwritten_elsewhere_ = 0;
    if (counted > 0) line += "; " + std::to_string(counted) + " more such events before this one were counted, not written";
    e = Entry{now, 0};
    opened_.push_back({std::move(key), now});
    return line;
}

}  // namespace relay
