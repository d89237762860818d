/*
 * Builds the relay's request URLs and makes its requests through one HttpsClient. The request
 * methods share one path: a transport error is passed on unchanged, a status outside the success
 * range becomes a short text, and otherwise the body goes to the matching decoder, whose failure
 * is returned the same way. create_session comes first, since the other requests need the session
 * id and the token it yields. The client keeps no session itself; callers hand it in with each
 * call.
 */
#include "core/relay_client.hpp"

#include "core/status_text.hpp"

namespace companion {
namespace {

// Unreserved characters and the delimiters that keep their meaning inside one
// query value. "&", "=", "+", ";" and "#" would split or end it; "%" would
// start an escape.
bool kept_in_query_value(unsigned char c) {
    // The ranges are spelled out because isalnum depends on the locale and could let bytes beyond
    // ASCII through unescaped.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view ends before the literal's terminating zero, so a zero byte in the value is not
    // found here and gets escaped.
    return std::string_view("-._~!$'()*,:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape_query_value(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(value.size());
    for (const char ch : value) {
        // Without the cast, a byte from 0x80 up could be negative and index outside the digit
        // table. As unsigned, 0xE9 splits into 14 and 9 and gives %E9; "a&b" becomes "a%26b".
        const auto c = static_cast<unsigned char>(ch);
        if (kept_in_query_value(c)) {
            escaped += ch;
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
    }
    return escaped;
}

}  // namespace

std::string create_session_url(std::string_view origin) {
    return std::string(origin) + "/api/relay/sessions";
}

std::string poll_url(std::string_view origin, std::string_view session_id) {
    return std::string(origin) + "/api/relay/poll?session=" + escape_query_value(session_id);
}

std::string share_inbox_url(std::string_view origin, std::string_view session_id) {
    return std::string(origin) + "/api/relay/share?session=" + escape_query_value(session_id);
}

std::string slot_url(std::string_view origin, std::string_view session_id, std::string_view phone) {
    // Both ids are escaped separately, so neither can add a parameter or change the other.
    return std::string(origin) + "/api/relay/frame?session=" + escape_query_value(session_id) +
           "&phone=" + escape_query_value(phone);
}

// The client must not be null: every request dereferences it without a check.
HttpsRelayClient::HttpsRelayClient(std::string origin, std::unique_ptr<HttpsClient> client)
    : origin_(std::move(origin)), client_(std::move(client)) {}

std::expected<CloudSession, std::string> HttpsRelayClient::create_session() {
    // No bearer token goes along, as the token only arrives with this reply.
    auto response = client_->post_json(create_session_url(origin_), "{}");
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (!is_success_status(response->status)) {
        return std::unexpected("Cloud session failed (" + status_text(response->status) + ")");
    }
    return decode_cloud_session(response->body);
}

std::expected<PollResult, std::string> HttpsRelayClient::poll(const CloudSession& session) {
    // The id travels in the URL, the token only as the bearer credential. Each error text returned
    // from here counts as one failure in poll_session and lengthens its pause.
    auto response = client_->get_with_bearer(poll_url(origin_, session.sessionId), session.companionToken);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (!is_success_status(response->status)) {
        return std::unexpected("Cloud returned " + status_text(response->status));
    }
    return decode_poll_result(response->body);
}

std::expected<std::vector<ShareMessage>, std::string> HttpsRelayClient::take_share_inbox(
    const CloudSession& session) {
    auto response = client_->get_with_bearer(share_inbox_url(origin_, session.sessionId), session.companionToken);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (!is_success_status(response->status)) {
        return std::unexpected("Cloud returned " + status_text(response->status));
    }
    return decode_share_inbox(response->body);
}

std::expected<std::uint64_t, std::string> HttpsRelayClient::put_slot_message(const CloudSession& session,
                                                                             std::string_view phone,
                                                                             std::span<const std::uint8_t> message) {
    // The message bytes are handed over as they are; only the ids in the URL are encoded.
    auto response =
        client_->put_with_bearer(slot_url(origin_, session.sessionId, phone), session.companionToken, message);
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (!is_success_status(response->status)) {
        return std::unexpected("Cloud returned " + status_text(response->status));
    }
    return decode_slot_number(response->body);
}

}  // namespace companion
