// The relay's two reply records and their strict decoding from body text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// The reply to session creation. `sessionId` and `companionToken` stay on the
// native side; the token is a credential and is never shown or logged.
struct CloudSession {
    std::string sessionId;
    std::string code;
    std::string companionToken;
    std::uint64_t expiresAt = 0;
    std::string remoteUrl;
    bool operator==(const CloudSession&) const = default;
};

// The reply to one poll; no command when the relay has nothing to hand on.
// `share`: a phone's message waits in the session's share inbox.
struct PollResult {
    std::optional<std::string> command;
    std::uint64_t expiresAt = 0;
    bool share = false;
    bool operator==(const PollResult&) const = default;
};

// One message a phone left in the session's share inbox: its kind and its
// value as sent (base64url, not decoded here).
struct ShareMessage {
    enum class Kind { commit, offer, sealed };
    std::string phone;
    Kind kind = Kind::commit;
    std::string value;
    bool operator==(const ShareMessage&) const = default;
};

// Every decoding failure reads alike, whatever key or value was at fault.
inline constexpr std::string_view decode_failure_text = "error decoding response body";

// One JSON object in UTF-8, blanks around it allowed and nothing else; record
// keys at most once with values of exactly their type; other keys skipped.
std::expected<CloudSession, std::string> decode_cloud_session(std::string_view body);
std::expected<PollResult, std::string> decode_poll_result(std::string_view body);
// {"messages":[{"phone":P,"commit"|"offer"|"sealed":B}, ...]}: every message
// names its phone and exactly one of the three kinds, all as strings.
std::expected<std::vector<ShareMessage>, std::string> decode_share_inbox(std::string_view body);
// {"n":N}: the slot's new number.
std::expected<std::uint64_t, std::string> decode_slot_number(std::string_view body);

}  // namespace companion
