#include "rate_limit.hpp"

#include <iterator>

namespace relay {

RateLimiter::RateLimiter(std::uint32_t limit, std::uint64_t window_ms, std::size_t max_clients)
    : limit_(limit), window_ms_(window_ms), max_clients_(max_clients) {}

bool RateLimiter::over(const Window& w, std::uint64_t now_ms) const {
    // A clock set back counts as a new window rather than a stuck one.
    return now_ms < w.start_ms || now_ms - w.start_ms >= window_ms_;
}

bool RateLimiter::exhausted(std::string_view client, std::uint64_t now_ms) const {
    const auto it = windows_.find(std::string(client));
    if (it == windows_.end() || over(it->second, now_ms)) return limit_ == 0;
    return it->second.count >= limit_;
}

bool RateLimiter::record(std::string_view client, std::uint64_t now_ms) {
    auto it = windows_.find(std::string(client));
    if (it == windows_.end()) {
        if (windows_.size() >= max_clients_) sweep(now_ms);
        // Under a flood from more addresses than can be tracked, refuse
        // rather than grow without bound.
        if (windows_.size() >= max_clients_ || limit_ == 0) return false;
        windows_.emplace(std::string(client), Window{now_ms, 1});
        return true;
    }
    Window& w = it->second;
    if (over(w, now_ms)) w = Window{now_ms, 0};
    if (w.count >= limit_) return false;
    ++w.count;
    return true;
}

void RateLimiter::sweep(std::uint64_t now_ms) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        it = over(it->second, now_ms) ? windows_.erase(it) : std::next(it);
    }
}

}  // namespace relay
