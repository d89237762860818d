// Relay sessions as the application sees them: the shared session state, the
// records handed to the page, the handle their events go out through, and
// start_session.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/keyboard.hpp"
#include "core/relay_records.hpp"
#include "core/runtime.hpp"

namespace companion {

// What the page gets from start_session. The relay's session id and token never reach it.
struct SessionView {
    std::string code;
    std::string remoteUrl;
    std::uint64_t expiresAt = 0;
};

// What a session's poll task tells the sharing of that session's slides.
// Every call returns at once.
class SessionShare {
public:
    virtual ~SessionShare() = default;
    // A poll said that the share inbox holds messages.
    virtual void inbox_waiting() = 0;
    // A key stroke has gone out: the slide is about to change.
    virtual void key_sent() = 0;
    // The session is over.
    virtual void end() = 0;
};

// Makes the share of a new session; nothing when sessions do not share.
using ShareMaker = std::function<std::shared_ptr<SessionShare>(const CloudSession&)>;

// Shared by the command handler and every poll task. The session whose number
// equals `generation` is the current one; older poll tasks retire themselves.
class EarlySession;

struct RelayState {
    std::atomic<std::uint64_t> generation{0};

    // A session created ahead of the page's first start_session, if any; the
    // first start_session takes it.
    void set_early(std::shared_ptr<EarlySession> early) {
        std::lock_guard lock(mutex_);
        early_ = std::move(early);
    }
    std::shared_ptr<EarlySession> take_early() {
        std::lock_guard lock(mutex_);
        return std::exchange(early_, nullptr);
    }

    // The current session as the page was shown it, while its poll task runs:
    // a page that is loaded again (after its content process ended) shows the
    // session that the phone holds instead of starting a new one.
    std::optional<SessionView> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // Makes the session shown as `view` the current one; returns its number.
    std::uint64_t make_current(SessionView view) {
        std::lock_guard lock(mutex_);
        current_ = std::move(view);
        return generation.fetch_add(1, std::memory_order_seq_cst) + 1;
    }
    // How each new session shares its slides; set once, before the first session.
    void share_slides(ShareMaker make) {
        std::lock_guard lock(mutex_);
        make_share_ = std::move(make);
    }
    std::shared_ptr<SessionShare> make_share(const CloudSession& session) const {
        ShareMaker make;
        {
            std::lock_guard lock(mutex_);
            make = make_share_;
        }
        return make ? make(session) : nullptr;
    }
    // The poll task of session `number` has ended.
    void ended(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        if (generation.load(std::memory_order_seq_cst) == number) current_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<SessionView> current_;
    std::shared_ptr<EarlySession> early_;
    ShareMaker make_share_;
};

// Payload of the "relay-status" event.
struct RelayEvent {
    std::string status;
    std::string message;
};

// Compact JSON, members in declaration order.
std::string to_json(const SessionView& view);
std::string to_json(const RelayEvent& event);

inline constexpr std::string_view relay_status_event = "relay-status";

// The application handle a poll task reports through. emit() may be called
// from any thread; a failure to deliver is ignored by the caller.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void emit(std::string_view event, const std::string& json_payload) = 0;
};

// Creates a relay session on a new HTTPS client (or takes the state's early
// session, when there is one still of use), makes it the current one and
// starts its poll task on `runtime`. Blocks for the network round trip: call it
// from a worker, never from the UI thread.
std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard);

// Begins creating a session on a new HTTPS client, for the first start_session
// to take (see EarlySession). A task that cannot be started leaves none.
void begin_early_session(RelayState& state, std::shared_ptr<Runtime> runtime);

}  // namespace companion
