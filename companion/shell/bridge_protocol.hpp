// The messages between the injected bridge script and the native side, as
// typed records: parsed first, then dispatched.
//
//   bridge -> native  {"kind":"invoke","id":…,"command":"…","args":{…},"reply":N}
//                     {"kind":"events","reply":N}   (waits for the next native events)
//   native -> bridge  {"id":…,"ok":true,"value":…} | {"id":…,"ok":false,"error":"…"}
//                     [{"event":"…","payload":…}, …]
// Each answer goes back with the number N of the message it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell::bridge {

struct Call {
    std::string id_json;  // the page's call id (a number or a string), as JSON
    std::string command;
    std::string args_json;  // compact JSON; "{}" when the page passed none
};
struct EventsPull {};
struct Malformed {
    std::string id_json;  // "null" unless the message carried a usable id
};
using Message = std::variant<Call, EventsPull, Malformed>;

struct Received {
    Message message;
    // The number to answer with; none when the message has no usable one (a
    // whole number from 1 to 2^53), and so cannot be answered.
    std::optional<std::uint64_t> reply;
};

Received parse_received(std::string_view text);
// The id to answer a message with ("null" for an events pull).
std::string id_of(const Message& message);

// `value_json` must be a JSON text; `error` is any text (invalid UTF-8 is replaced).
std::string resolved(std::string_view id_json, std::string_view value_json);
std::string rejected(std::string_view id_json, std::string_view error);

// One event for the page; `payload_json` must be a JSON text.
std::string event(std::string_view name, std::string_view payload_json);
// The answer to an events pull: the events as a JSON array.
std::string event_batch(const std::vector<std::string>& events);

}  // namespace shell::bridge
