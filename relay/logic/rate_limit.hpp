// Per-client counters over a fixed window of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

class RateLimiter {
public:
    // At most `limit` events per client within `window_ms`; at most
    // `max_clients` clients tracked at once.
    RateLimiter(std::uint32_t limit, std::uint64_t window_ms, std::size_t max_clients);

    // Whether `client` has used up its events in the current window.
    bool exhausted(std::string_view client, std::uint64_t now_ms) const;
    // Counts one event for `client`. Returns false, counting nothing, when the
    // client is exhausted or no more clients can be tracked.
    bool record(std::string_view client, std::uint64_t now_ms);
    // Forgets clients whose window is over.
    void sweep(std::uint64_t now_ms);
    std::size_t clients() const { return windows_.size(); }

private:
    struct Window {
        std::uint64_t start_ms = 0;
        std::uint32_t count = 0;
    };
    bool over(const Window& w, std::uint64_t now_ms) const;

    std::uint32_t limit_;
    std::uint64_t window_ms_;
    std::size_t max_clients_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace relay
