// A relay session created while the application starts, for the page's first
// start_session. The page asks for its session only once the web engine has
// started and the document has loaded; creating it meanwhile takes the
// connection, the TLS handshake and the request off the way to the pairing
// code, and the session's client keeps that connection for its polls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/relay_client.hpp"
#include "core/runtime.hpp"

namespace companion {

class EarlySession {
public:
    // A session older than this when the page asks is left to expire unused,
    // and a new one is created: the page shows the session's time left.
    static constexpr std::uint64_t max_age_ms = 30'000;

    struct Created {
        std::shared_ptr<RelayClient> client;
        std::expected<CloudSession, std::string> session;
    };

    // Starts creating a session through `client` as a task on `runtime`.
    // Throws what Runtime::spawn throws when no task can be started.
    static std::shared_ptr<EarlySession> begin(std::shared_ptr<Runtime> runtime, std::shared_ptr<RelayClient> client);

    // For the first call only: the creation's outcome, waited for if it is
    // still under way. Nothing when it is of no use any more: a failure that
    // had come before the call (the caller tries afresh at once), or a
    // session created more than max_age_ms before the call (by `runtime`'s clock).
    std::optional<Created> take(Runtime& runtime);

private:
    void finish(Created created, std::uint64_t at_ms);

    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Created> created_;
    std::uint64_t created_at_ms_ = 0;
    bool taken_ = false;
};

}  // namespace companion
