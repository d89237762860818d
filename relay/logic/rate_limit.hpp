// Per-client counters over fixed windows of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

// The key that an address is counted under: an IPv4 address as it is (an
// IPv4-mapped IPv6 one as its IPv4 form), an IPv6 address by its /48 prefix:
// a subscriber or a rented server often holds a /56 or a /48, and counting
// each of its 256 or 65,536 /64s apart would hand it as many allowances.
// Anything else as it is.
std::string client_key(std::string_view address);

// Each client's events are counted in a window that opens with its first
// event and lasts `window_ms`: one counter and one expiry per client, as a
// shared store would keep them. Memory is bounded: once `max_clients` are
// tracked, every further client is counted in one shared overflow window
// with the same limit, so a flood from more addresses than can be tracked
// is limited as one client rather than not at all. Each call costs O(1),
// amortised: windows that ended are forgotten a few at a time, oldest first.
class RateLimiter {
public:
    RateLimiter(std::uint32_t limit, std::uint64_t window_ms, std::size_t max_clients);

    // Whether `client` has used up its events in the current window.
    bool exhausted(std::string_view client, std::uint64_t now_ms);
    // Counts one event for `client`. Returns false, counting nothing, when the
    // client (or, untracked, the overflow window) is exhausted.
    bool record(std::string_view client, std::uint64_t now_ms);
    // Forgets every client whose window is over.
    void sweep(std::uint64_t now_ms);

    std::size_t clients() const { return windows_.size(); }
    std::uint32_t limit() const { return limit_; }
    std::uint64_t window_ms() const { return window_ms_; }
    // Whether `client` is counted in the overflow window right now.
    bool overflowing(std::string_view client) const;

private:
    struct Window {
        std::uint64_t start_ms = 0;
        std::uint32_t count = 0;
    };
    struct Opened {
        std::string client;
        std::uint64_t start_ms = 0;
    };
    bool over(const Window& w, std::uint64_t now_ms) const;
    // Forgets up to `budget` ended windows from the front of the queue.
    void expire(std::uint64_t now_ms, std::size_t budget);
    // The window counting `client`: its own, the overflow one, or none yet.
    Window* find(std::string_view client);

    std::uint32_t limit_;
    std::uint64_t window_ms_;
    std::size_t max_clients_;
    std::unordered_map<std::string, Window> windows_;
    std::deque<Opened> opened_;  // windows in the order they opened
    Window overflow_;
};

}  // namespace relay
