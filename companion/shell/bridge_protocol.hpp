// The messages between the injected bridge script and the native side, as
// typed records: parsed first, then dispatched.
//
//   bridge -> native  {"kind":"invoke","id":…,"command":"…","args":{…}}
//                     {"kind":"events"}   (waits for the next native events)
//   native -> bridge  {"id":…,"ok":true,"value":…} | {"id":…,"ok":false,"error":"…"}
//                     [{"event":"…","payload":…}, …]
#pragma once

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

Message parse_message(std::string_view text);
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
