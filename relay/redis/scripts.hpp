// The Lua scripts of the sessions kept in Redis (redis/scripts/*.lua, embedded
// at build time) and what each is sent. A script's first lines name its KEYS
// and ARGV, one `local <name> = ...KEYS[n]...` line each. Here a record per
// script holds those values by the same names, and the script's Layout lists
// the names in the same order (the n-th is KEYS[n] or ARGV[n]), each with the
// member that holds it. The build checks every Layout against its script's
// lines and its record, so that the two sides cannot drift apart; a call fills
// the record with designated initializers, which the compiler keeps complete
// and in order.
// Each script checks that its session lives before it writes to it: a write
// to a key that has expired would make it again, without a time to live.
#pragma once

#include "redis_scripts.hpp"  // generated: relay::redis::scripts::files

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::redis::scripts {

// The text of redis/scripts/<name>; every name a Layout gives is checked when compiled.
constexpr std::string_view text(std::string_view name) {
    for (const auto& [file, bytes] : files) {
        if (file == name) return bytes;
    }
    throw "no such file in relay/redis/scripts/";
}

template <class Call>
struct Slot {
    std::string_view name;
    std::string Call::*value;
};

template <class Call, std::size_t Keys, std::size_t Argv>
struct Layout {
    std::string_view prelude;  // a file of functions sent before the script, or empty
    std::string_view file;
    std::array<Slot<Call>, Keys> keys;
    std::array<Slot<Call>, Argv> argv;
};

struct Sent {
    std::vector<std::string> keys;
    std::vector<std::string> argv;
};

// The call's values in the order the script takes them.
template <class Call, std::size_t Keys, std::size_t Argv>
Sent in_order(const Layout<Call, Keys, Argv>& layout, Call call) {
    Sent sent;
    for (const auto& slot : layout.keys) sent.keys.push_back(std::move(call.*slot.value));
    for (const auto& slot : layout.argv) sent.argv.push_back(std::move(call.*slot.value));
    return sent;
}

namespace check {

// The number n in "<table>[n]" at the start of `code`, or 0.
consteval std::size_t index_at(std::string_view code, std::string_view table) {
    if (!code.starts_with(table) || !code.substr(table.size()).starts_with("[")) return 0;
    std::size_t n = 0;
    for (const char c : code.substr(table.size() + 1)) {
        if (c == ']') return n;
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return 0;
}

// Whether `lua` has a line "local <name> = ..." for each slot in turn whose
// code reads `table`[its place], and reads `table` nowhere else.
template <class Call, std::size_t N>
consteval bool named_in_order(std::string_view lua, std::string_view table, const std::array<Slot<Call>, N>& slots) {
    std::size_t reads = 0;
    std::size_t next = 0;
    while (!lua.empty()) {
        const auto end = lua.find('\n');
        const auto line = lua.substr(0, end);
        lua = end == std::string_view::npos ? std::string_view() : lua.substr(end + 1);
        const auto code = line.substr(0, line.find("--"));
        for (std::size_t at = code.find(table); at != std::string_view::npos; at = code.find(table, at + 1)) {
            const auto n = index_at(code.substr(at), table);
            if (n == 0) continue;
            ++reads;
            if (next == N || n != next + 1) return false;
            const auto name = slots[next].name;
            if (!code.starts_with("local ") || !code.substr(6).starts_with(name) ||
                !code.substr(6 + name.size()).starts_with(" = ")) {
                return false;
            }
            ++next;
        }
    }
    return reads == N && next == N;
}

// Whether the layout places every member of the record, each once.
template <class Call, std::size_t Keys, std::size_t Argv>
consteval bool places_every_member(const Layout<Call, Keys, Argv>& layout) {
    if (sizeof(Call) != (Keys + Argv) * sizeof(std::string)) return false;
    std::array<std::string Call::*, Keys + Argv> members{};
    for (std::size_t i = 0; i < Keys; ++i) members[i] = layout.keys[i].value;
    for (std::size_t i = 0; i < Argv; ++i) members[Keys + i] = layout.argv[i].value;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] == nullptr) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (members[i] == members[j]) return false;
        }
    }
    return true;
}

template <class Call, std::size_t Keys, std::size_t Argv>
consteval bool agrees(const Layout<Call, Keys, Argv>& layout) {
    const auto lua = text(layout.file);
    return (layout.prelude.empty() || !text(layout.prelude).empty()) && places_every_member(layout) && named_in_order(lua, "KEYS", layout.keys) &&
           named_in_order(lua, "ARGV", layout.argv);
}

// The check on lines that must pass it and lines that must not: names out of
// place, places out of order, a place read again below, a place missing.
namespace self {
struct Two {
    std::string a, b;
};
inline constexpr std::array<Slot<Two>, 2> two{{{"a", &Two::a}, {"b", &Two::b}}};
static_assert(named_in_order("-- ARGV: a, b\nlocal a = ARGV[1] -- KEYS[3]\nlocal b = tonumber(ARGV[2])\n", "ARGV", two));
static_assert(!named_in_order("local b = ARGV[1]\nlocal a = ARGV[2]\n", "ARGV", two));
static_assert(!named_in_order("local a = ARGV[2]\nlocal b = ARGV[1]\n", "ARGV", two));
static_assert(!named_in_order("local a = ARGV[1]\nlocal b = ARGV[2]\nreturn ARGV[2]\n", "ARGV", two));
static_assert(!named_in_order("local a = ARGV[1]\n", "ARGV", two));
}  // namespace self

}  // namespace check

struct CreateCall {
    std::string live, client_held, client_made, session, code;
    std::string now, session_ttl_ms, first_poll_ms, max_sessions, sessions_per_minute, open_per_client, new_id,
        code_tag, client, max_tracked_clients, unpolled_grace_ms, client_window_ms, idle_companion_ms;
};
inline constexpr Layout<CreateCall, 5, 13> create{
    "window.lua",
    "create.lua",
    {{{"live", &CreateCall::live},
      {"client_held", &CreateCall::client_held},
      {"client_made", &CreateCall::client_made},
      {"session", &CreateCall::session},
      {"code", &CreateCall::code}}},
    {{{"now", &CreateCall::now},
      {"session_ttl_ms", &CreateCall::session_ttl_ms},
      {"first_poll_ms", &CreateCall::first_poll_ms},
      {"max_sessions", &CreateCall::max_sessions},
      {"sessions_per_minute", &CreateCall::sessions_per_minute},
      {"open_per_client", &CreateCall::open_per_client},
      {"new_id", &CreateCall::new_id},
      {"code_tag", &CreateCall::code_tag},
      {"client", &CreateCall::client},
      {"max_tracked_clients", &CreateCall::max_tracked_clients},
      {"unpolled_grace_ms", &CreateCall::unpolled_grace_ms},
      {"client_window_ms", &CreateCall::client_window_ms},
      {"idle_companion_ms", &CreateCall::idle_companion_ms}}},
};
static_assert(check::agrees(create), "create.lua and scripts::create name their KEYS and ARGV otherwise");

struct TakeCall {
    std::string session, queue, inbox;
    std::string now, command_max_age_ms, take_next, holds, id, held_until;
};
inline constexpr Layout<TakeCall, 3, 6> take{
    "",
    "take.lua",
    {{{"session", &TakeCall::session}, {"queue", &TakeCall::queue}, {"inbox", &TakeCall::inbox}}},
    {{{"now", &TakeCall::now},
      {"command_max_age_ms", &TakeCall::command_max_age_ms},
      {"take_next", &TakeCall::take_next},
      {"holds", &TakeCall::holds},
      {"id", &TakeCall::id},
      {"held_until", &TakeCall::held_until}}},
};
static_assert(check::agrees(take), "take.lua and scripts::take name their KEYS and ARGV otherwise");

struct EnqueueCall {
    std::string session, queue;
    std::string now, action, queue_length, id, pairing;
};
inline constexpr Layout<EnqueueCall, 2, 5> enqueue{
    "",
    "enqueue.lua",
    {{{"session", &EnqueueCall::session}, {"queue", &EnqueueCall::queue}}},
    {{{"now", &EnqueueCall::now},
      {"action", &EnqueueCall::action},
      {"queue_length", &EnqueueCall::queue_length},
      {"id", &EnqueueCall::id},
      {"pairing", &EnqueueCall::pairing}}},
};
static_assert(check::agrees(enqueue), "enqueue.lua and scripts::enqueue name their KEYS and ARGV otherwise");

struct StatusCall {
    std::string session;
    std::string now, phone, phone_recent_ms, phones_kept, pairing;
};
inline constexpr Layout<StatusCall, 1, 5> status{
    "",
    "status.lua",
    {{{"session", &StatusCall::session}}},
    {{{"now", &StatusCall::now},
      {"phone", &StatusCall::phone},
      {"phone_recent_ms", &StatusCall::phone_recent_ms},
      {"phones_kept", &StatusCall::phones_kept},
      {"pairing", &StatusCall::pairing}}},
};
static_assert(check::agrees(status), "status.lua and scripts::status name their KEYS and ARGV otherwise");

struct PairCall {
    std::string budget, client_failed;
    std::string now, code_tag, failures_budget, failures_per_minute, phones_per_code, client, max_tracked_clients,
        client_window_ms, budget_window_ms;
};
inline constexpr Layout<PairCall, 2, 9> pair{
    "window.lua",
    "pair.lua",
    {{{"budget", &PairCall::budget}, {"client_failed", &PairCall::client_failed}}},
    {{{"now", &PairCall::now},
      {"code_tag", &PairCall::code_tag},
      {"failures_budget", &PairCall::failures_budget},
      {"failures_per_minute", &PairCall::failures_per_minute},
      {"phones_per_code", &PairCall::phones_per_code},
      {"client", &PairCall::client},
      {"max_tracked_clients", &PairCall::max_tracked_clients},
      {"client_window_ms", &PairCall::client_window_ms},
      {"budget_window_ms", &PairCall::budget_window_ms}}},
};
static_assert(check::agrees(pair), "pair.lua and scripts::pair name their KEYS and ARGV otherwise");

struct ShareCall {
    std::string session, inbox;
    std::string now, message, messages_waiting, id;
};
inline constexpr Layout<ShareCall, 2, 4> share{
    "",
    "share.lua",
    {{{"session", &ShareCall::session}, {"inbox", &ShareCall::inbox}}},
    {{{"now", &ShareCall::now},
      {"message", &ShareCall::message},
      {"messages_waiting", &ShareCall::messages_waiting},
      {"id", &ShareCall::id}}},
};
static_assert(check::agrees(share), "share.lua and scripts::share name their KEYS and ARGV otherwise");

struct TakeSharesCall {
    std::string session, inbox;
    std::string now;
};
inline constexpr Layout<TakeSharesCall, 2, 1> take_shares{
    "",
    "take_shares.lua",
    {{{"session", &TakeSharesCall::session}, {"inbox", &TakeSharesCall::inbox}}},
    {{{"now", &TakeSharesCall::now}}},
};
static_assert(check::agrees(take_shares), "take_shares.lua and scripts::take_shares name their KEYS and ARGV otherwise");

struct PutFrameCall {
    std::string session, slot, total, sizes, ends;
    std::string now, bytes, phones, frame_bytes, frames_bytes, id, phone;
};
inline constexpr Layout<PutFrameCall, 5, 7> put_frame{
    "",
    "put_frame.lua",
    {{{"session", &PutFrameCall::session},
      {"slot", &PutFrameCall::slot},
      {"total", &PutFrameCall::total},
      {"sizes", &PutFrameCall::sizes},
      {"ends", &PutFrameCall::ends}}},
    {{{"now", &PutFrameCall::now},
      {"bytes", &PutFrameCall::bytes},
      {"phones", &PutFrameCall::phones},
      {"frame_bytes", &PutFrameCall::frame_bytes},
      {"frames_bytes", &PutFrameCall::frames_bytes},
      {"id", &PutFrameCall::id},
      {"phone", &PutFrameCall::phone}}},
};
static_assert(check::agrees(put_frame), "put_frame.lua and scripts::put_frame name their KEYS and ARGV otherwise");

struct FetchFrameCall {
    std::string session, slot;
    std::string now, after;
};
inline constexpr Layout<FetchFrameCall, 2, 2> fetch_frame{
    "",
    "fetch_frame.lua",
    {{{"session", &FetchFrameCall::session}, {"slot", &FetchFrameCall::slot}}},
    {{{"now", &FetchFrameCall::now}, {"after", &FetchFrameCall::after}}},
};
static_assert(check::agrees(fetch_frame), "fetch_frame.lua and scripts::fetch_frame name their KEYS and ARGV otherwise");

}  // namespace relay::redis::scripts
