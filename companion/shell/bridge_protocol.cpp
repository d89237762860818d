/*
 * Translates between JSON text and the bridge's records. Incoming text is parsed once, then read
 * twice: for what it asks, and for the number to answer with, so a malformed message can still be
 * answered. Outgoing messages are joined as text, since ids, values and payloads already are JSON;
 * only plain strings pass through json_string() for quoting.
 */
#include "shell/bridge_protocol.hpp"

#include <nlohmann/json.hpp>

namespace shell::bridge {
namespace {

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Message message_of(const nlohmann::json& message) {
    if (!message.is_object()) return Malformed{"null"};
    std::string id = "null";
    // Read before the other fields so that a later Malformed can carry it. The id is kept as JSON,
    // so 7 and "7" stay distinct in the answer; any other type, 1.5 included, counts as "null".
    if (auto found = message.find("id");
        found != message.end() && (found->is_number_integer() || found->is_string())) {
        id = found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) return Malformed{id};
    if (*kind == "events") return EventsPull{};
    if (*kind != "invoke") return Malformed{id};
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return Malformed{id};
    auto args = message.find("args");
    // Passed on whatever its JSON type; checking the shape is left to the command.
    std::string args_json = args == message.end() ? "{}" : args->dump();
    return Call{id, command->get<std::string>(), std::move(args_json)};
}

std::optional<std::uint64_t> reply_of(const nlohmann::json& message) {
    // Numbers the script counts exactly.
    constexpr std::uint64_t largest = std::uint64_t{1} << 53;
    if (!message.is_object()) return std::nullopt;
    auto reply = message.find("reply");
    // Negative numbers and those written with a fraction, such as 1.0, fail this test; zero and
    // anything above 2^53 fail the range check below.
    if (reply == message.end() || !reply->is_number_unsigned()) return std::nullopt;
    const auto number = reply->get<std::uint64_t>();
    if (number == 0 || number > largest) return std::nullopt;
    return number;
}

}  // namespace

Received parse_received(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value. That is no object, so the result is
    // Malformed with id "null" and no reply number.
    auto json = nlohmann::json::parse(text, nullptr, false);
    return Received{message_of(json), reply_of(json)};
}

std::string id_of(const Message& message) {
    if (const auto* call = std::get_if<Call>(&message)) return call->id_json;
    if (const auto* malformed = std::get_if<Malformed>(&message)) return malformed->id_json;
    return "null";
}

std::string resolved(std::string_view id_json, std::string_view value_json) {
    std::string text = R"({"id":)";
    text.append(id_json).append(R"(,"ok":true,"value":)").append(value_json).append("}");
    return text;
}

std::string rejected(std::string_view id_json, std::string_view error) {
    std::string text = R"({"id":)";
    text.append(id_json).append(R"(,"ok":false,"error":)").append(json_string(error)).append("}");
    return text;
}

std::string event(std::string_view name, std::string_view payload_json) {
    std::string text = R"({"event":)";
    text.append(json_string(name)).append(R"(,"payload":)").append(payload_json).append("}");
    return text;
}

std::string event_batch(const std::vector<std::string>& events) {
    std::string text = "[";
    for (const auto& one : events) {
        // More than the opening bracket means an event precedes this one; an empty list gives
        // "[]".
        if (text.size() > 1) text += ',';
        text += one;
    }
    text += ']';
    return text;
}

}  // namespace shell::bridge
