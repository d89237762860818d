// The relay's requests. The poll loop talks to the relay only through
// RelayClient, so that it can be driven with scripted replies.
#pragma once

#include <expected>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/https_client.hpp"
#include "core/relay_records.hpp"

namespace companion {

class RelayClient {
public:
    virtual ~RelayClient() = default;
    // A new session, or the text of the failure as the page is to see it.
    virtual std::expected<CloudSession, std::string> create_session() = 0;
    // The relay's answer for `session`, or the text of a "reconnecting" event.
    virtual std::expected<PollResult, std::string> poll(const CloudSession& session) = 0;
};

// The companion's side of slide sharing: the session's share inbox and the
// phones' slots.
class ShareRelay {
public:
    virtual ~ShareRelay() = default;
    // Every message waiting in the inbox, oldest first, or the failure's text.
    virtual std::expected<std::vector<ShareMessage>, std::string> take_share_inbox(const CloudSession& session) = 0;
    // Replaces the message in `phone`'s slot; the slot's new number.
    virtual std::expected<std::uint64_t, std::string> put_slot_message(const CloudSession& session,
                                                                       std::string_view phone,
                                                                       std::span<const std::uint8_t> message) = 0;
};

// The requests over HTTPS. One instance per session: it creates the session
// and polls it on the same connection. Sharing the session's slides takes a
// second instance, so that its requests never wait behind a held poll.
class HttpsRelayClient final : public RelayClient, public ShareRelay {
public:
    HttpsRelayClient(std::string origin, std::unique_ptr<HttpsClient> client);

    std::expected<CloudSession, std::string> create_session() override;
    std::expected<PollResult, std::string> poll(const CloudSession& session) override;
    std::expected<std::vector<ShareMessage>, std::string> take_share_inbox(const CloudSession& session) override;
    std::expected<std::uint64_t, std::string> put_slot_message(const CloudSession& session, std::string_view phone,
                                                               std::span<const std::uint8_t> message) override;

private:
    std::string origin_;
    std::unique_ptr<HttpsClient> client_;
};

std::string create_session_url(std::string_view origin);
// The session id goes into the query as one value: every byte that a query
// component does not allow, or that would end or split the value, is escaped.
std::string poll_url(std::string_view origin, std::string_view session_id);
std::string share_inbox_url(std::string_view origin, std::string_view session_id);
std::string slot_url(std::string_view origin, std::string_view session_id, std::string_view phone);

}  // namespace companion
