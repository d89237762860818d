/*
 * Counts each client's events in fixed windows and turns an address into the key it is counted
 * under. `record` and `exhausted` both begin by letting `expire` forget a few ended windows, then
 * ask `find` which counter applies. Two containers must stay in step: `windows_` holds the live
 * counter per client, and `opened_` has an entry for each opening of a window there, so that
 * expiry never scans the map. The overflow window lives outside both and is renewed in place.
 */
#include "logic/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace relay {
namespace {

// Ended windows forgotten per call: more than one, so that the queue shrinks
// faster than a steady stream of new clients can grow it.
constexpr std::size_t expiry_budget = 4;

// The 16-bit groups of an IPv6 address, at most 8 (an IPv4 tail counts for two).
std::optional<std::vector<std::uint16_t>> groups(std::string_view part) {
    // An empty part gives an empty list, which is what the left side of "::1" needs.
    std::vector<std::uint16_t> out;
    while (!part.empty()) {
        const auto colon = part.find(':');
        const auto group = part.substr(0, colon);
        if (group.find('.') != std::string_view::npos) {
            if (colon != std::string_view::npos) return std::nullopt;
            out.push_back(0);  // an IPv4 tail: its value lies beyond any /48
            out.push_back(0);
            break;
        }
        std::uint16_t value = 0;
        const auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
        // The length test is needed besides `from_chars`, which would accept "00001".
        if (group.empty() || group.size() > 4 || ec != std::errc{} || end != group.data() + group.size()) {
            return std::nullopt;
        }
        out.push_back(value);
        if (colon == std::string_view::npos) break;
        part.remove_prefix(colon + 1);
        // A colon with nothing after it is malformed; without this test the loop would end and
        // accept "1:".
        if (part.empty()) return std::nullopt;
    }
    if (out.size() > 8) return std::nullopt;
    return out;
}

}  // namespace

// "2001:db8:1:2::5" becomes "2001:db8:1::/48", so every address sharing those three groups shares
// one counter.
std::string client_key(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() > mapped.size() && address.substr(0, mapped.size()) == mapped &&
        address.find('.') != std::string_view::npos) {
        return std::string(address.substr(mapped.size()));
    }
    std::array<std::uint16_t, 8> full{};
    const auto gap = address.find("::");
    if (gap == std::string_view::npos) {
        const auto all = groups(address);
        if (!all || all->size() != 8) return std::string(address);
        std::copy(all->begin(), all->end(), full.begin());
    } else {
        const auto head = groups(address.substr(0, gap));
        const auto tail = groups(address.substr(gap + 2));
        // "::" stands for at least one zero group, so at most 7 may be written out. For
        // "2001:db8::1" the head fills the first two places, the tail the last, and the key is
        // "2001:db8:0::/48".
        if (!head || !tail || head->size() + tail->size() > 7) return std::string(address);
        std::copy(head->begin(), head->end(), full.begin());
        std::copy(tail->begin(), tail->end(), full.end() - static_cast<std::ptrdiff_t>(tail->size()));
    }
    std::string key;
    for (std::size_t i = 0; i < 3; ++i) {
        char digits[8];
        const auto [end, _] = std::to_chars(digits, digits + sizeof digits, full[i], 16);
        key.append(digits, end);
        key += ':';
    }
    key += ":/48";
    return key;
}

RateLimiter::RateLimiter(std::uint32_t limit, std::uint64_t window_ms, std::size_t max_clients)
    : limit_(limit), window_ms_(window_ms), max_clients_(max_clients) {}

bool RateLimiter::over(const Window& w, std::uint64_t now_ms) const {
    // A clock set back counts as a new window rather than a stuck one.
    return now_ms < w.start_ms || now_ms - w.start_ms >= window_ms_;
}

void RateLimiter::expire(std::uint64_t now_ms, std::size_t budget) {
    while (budget-- > 0 && !opened_.empty()) {
        const Opened& front = opened_.front();
        // Windows open in time order, so the front is the oldest.
        if (now_ms >= front.start_ms && now_ms - front.start_ms < window_ms_) return;
        // A client whose window was renewed before its old entry reached the front has two
        // entries; the older one is dropped without touching the live counter.
        const auto it = windows_.find(front.client);
        // A window that was opened again since has a later entry of its own.
        if (it != windows_.end() && it->second.start_ms == front.start_ms) windows_.erase(it);
        opened_.pop_front();
    }
}

// Ended windows that are not yet forgotten still take up room here, as nothing is expired first.
bool RateLimiter::overflowing(std::string_view client) const {
    return windows_.size() >= max_clients_ && !windows_.contains(std::string(client));
}

RateLimiter::Window* RateLimiter::find(std::string_view client) {
    const auto it = windows_.find(std::string(client));
    if (it != windows_.end()) return &it->second;
    if (windows_.size() >= max_clients_) return &overflow_;
    return nullptr;
}

// Only asks: no window is opened or renewed, and a limit of 0 always answers true.
bool RateLimiter::exhausted(std::string_view client, std::uint64_t now_ms) {
    expire(now_ms, expiry_budget);
    const Window* w = find(client);
    if (w == nullptr || over(*w, now_ms)) return limit_ == 0;
    return w->count >= limit_;
}

bool RateLimiter::record(std::string_view client, std::uint64_t now_ms) {
    expire(now_ms, expiry_budget);
    if (limit_ == 0) return false;
    Window* w = find(client);
    if (w == nullptr) {
        windows_.emplace(std::string(client), Window{now_ms, 1});
        opened_.push_back({std::string(client), now_ms});
        return true;
    }
    // The renewed window starts at 0 because the increment below counts this event. With a limit
    // of 2, three calls in one window return true, true, false.
    if (over(*w, now_ms)) {
        *w = Window{now_ms, 0};
        // The overflow window is not in `windows_`, so it gets no queue entry.
        if (w != &overflow_) opened_.push_back({std::string(client), now_ms});
    }
    if (w->count >= limit_) return false;
    ++w->count;
    return true;
}

void RateLimiter::sweep(std::uint64_t now_ms) { expire(now_ms, opened_.size()); }

}  // namespace relay
