// The relay reply decoders on arbitrary bytes. Besides not crashing, a body
// that decodes must be a JSON object, and the record it gives must survive a
// round trip through the JSON writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/relay_records.hpp"

namespace {

// Aborts in every build type, unlike assert, so the fuzzing engine sees a broken rule as a crash.
void check(bool condition) {
    if (!condition) std::abort();
}

// One overload per record type; a build uses only the one whose decoder it selects, hence
// maybe_unused.
[[maybe_unused]] nlohmann::json written(const companion::CloudSession& s) {
    return {{"sessionId", s.sessionId}, {"code", s.code}, {"companionToken", s.companionToken},
            {"expiresAt", s.expiresAt}, {"remoteUrl", s.remoteUrl}};
}

[[maybe_unused]] nlohmann::json written(const companion::PollResult& p) {
    // A missing command is written as an explicit null, while share appears only when set, so the
    // decoder must read an absent share back as the same value.
    nlohmann::json json{{"command", p.command ? nlohmann::json(*p.command) : nlohmann::json(nullptr)},
                        {"expiresAt", p.expiresAt}};
    if (p.share) json["share"] = true;
    return json;
}

[[maybe_unused]] nlohmann::json written(const std::vector<companion::ShareMessage>& messages) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : messages) {
        const char* kind = m.kind == companion::ShareMessage::Kind::commit  ? "commit"
                           : m.kind == companion::ShareMessage::Kind::offer ? "offer"
                                                                            : "sealed";
        // The kind becomes the key that holds the value, as in {"phone": ..., "offer": ...}.
        list.push_back({{"phone", m.phone}, {kind, m.value}});
    }
    return {{"messages", list}};
}

template <class Decode>
void round_trip(std::string_view body, Decode decode) {
    const auto decoded = decode(body);
    // Rejecting the input is a valid outcome, but only with the one shared failure text.
    if (!decoded) {
        check(decoded.error() == companion::decode_failure_text);
        return;
    }
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_object());
    // dump() throws on a string that is not UTF-8, so a decoder that lets one through also ends
    // the run here.
    const auto again = decode(written(*decoded).dump());
    check(again.has_value() && *again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes carry no terminator, so a decoder must keep to the view's length.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
#if defined(FUZZ_CLOUD_SESSION)
    round_trip(body, [](std::string_view b) { return companion::decode_cloud_session(b); });
#elif defined(FUZZ_SHARE_INBOX)
    round_trip(body, [](std::string_view b) { return companion::decode_share_inbox(b); });
#else
    round_trip(body, [](std::string_view b) { return companion::decode_poll_result(b); });
#endif
    return 0;
}
