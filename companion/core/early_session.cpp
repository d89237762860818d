#include "core/early_session.hpp"

#include <algorithm>
#include <utility>

namespace companion {

std::shared_ptr<EarlySession> EarlySession::begin(std::shared_ptr<Runtime> runtime,
                                                  std::shared_ptr<RelayClient> client) {
    auto early = std::make_shared<EarlySession>();
    runtime->spawn([early, client = std::move(client), runtime]() mutable {
        auto session = client->create_session();
        early->finish(Created{std::move(client), std::move(session)}, runtime->now_ms());
    });
    return early;
}

void EarlySession::finish(Created created, std::uint64_t at_ms) {
    {
        std::lock_guard lock(mutex_);
        created_ = std::move(created);
        created_at_ms_ = at_ms;
    }
    done_.notify_all();
}

std::optional<EarlySession::Created> EarlySession::take(Runtime& runtime) {
    std::unique_lock lock(mutex_);
    if (std::exchange(taken_, true)) return std::nullopt;
    if (created_) {
        // Done before the call: only a fresh session is of use.
        const std::uint64_t now = runtime.now_ms();
        if (!created_->session || now - std::min(now, created_at_ms_) > max_age_ms) {
            created_.reset();
            return std::nullopt;
        }
    } else {
        // Under way: its outcome, whatever it is, is what a new attempt now
        // would most likely give, and waiting for it costs less.
        done_.wait(lock, [this] { return created_.has_value(); });
    }
    return std::exchange(created_, std::nullopt);
}

}  // namespace companion
