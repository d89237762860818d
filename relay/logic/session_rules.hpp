// What the two session stores (the relay's memory, logic/store.*, and Redis,
// redis/redis_sessions.*) must agree on, so that a relay answers the same
// whichever keeps its sessions and tokens made by one hold for the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace relay::rules {

// What each token or tag is derived for, from the session key.
inline constexpr std::string_view companion_purpose = "companion";
inline constexpr std::string_view phone_purpose = "phone";
inline constexpr std::string_view code_purpose = "code";
// The token of each phone a code paired (see phone_token_for()).
inline constexpr std::string_view pairing_purpose = "pairing";
// A phone's command as queued in Redis: its send time and word, sealed by
// the relays' key, so that whoever can write to Redis without the key cannot
// put a command of their own before a companion.
inline constexpr std::string_view command_purpose = "command";

// A command sent later than this after the relay that takes it reads its
// clock came from a clock ahead of the relays' or from no relay at all.
inline constexpr std::uint64_t command_clock_skew_ms = 2'000;

// A session id's random bytes (128 bits).
inline constexpr std::size_t id_bytes = 16;

// A phone page counts as open while it asked within this time (it asks at
// least every 15 s), and a session remembers the last few pages.
inline constexpr std::uint64_t phone_recent_ms = 30'000;
inline constexpr std::size_t phones_kept = 8;

// A client's sessions made and wrong codes tried are counted over a window
// of a minute; the wrong codes of all clients together over an hour.
inline constexpr std::uint64_t client_window_ms = 60'000;
inline constexpr std::uint64_t pair_budget_window_ms = 60ull * 60 * 1000;

}  // namespace relay::rules
