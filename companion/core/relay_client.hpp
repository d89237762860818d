// The relay's two requests. The poll loop talks to the relay only through
// RelayClient, so that it can be driven with scripted replies.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

// The requests over HTTPS. One instance per session: it creates the session
// and polls it on the same connection.
class HttpsRelayClient final : public RelayClient {
public:
    HttpsRelayClient(std::string origin, std::unique_ptr<HttpsClient> client);

    std::expected<CloudSession, std::string> create_session() override;
    std::expected<PollResult, std::string> poll(const CloudSession& session) override;

private:
    std::string origin_;
    std::unique_ptr<HttpsClient> client_;
};

std::string create_session_url(std::string_view origin);
// The session id goes into the query as one value: every byte that a query
// component does not allow, or that would end or split the value, is escaped.
std::string poll_url(std::string_view origin, std::string_view session_id);

}  // namespace companion
