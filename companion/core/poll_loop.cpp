/*
 * Carries one relay session from its creation to its end. start_session turns a created session
 * into a background task, and poll_session, running on that task, asks the relay for commands,
 * passes them to the keyboard and reports each outcome to the page. A task learns that it was
 * replaced by comparing the generation in the shared RelayState with its own number on every pass.
 * The task is spawned before that number exists and blocks on a shared atomic until make_current
 * has supplied it. Failed polls do not end the loop; they lengthen its pause.
 */
#include "core/poll_loop.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/keyboard.hpp"

namespace companion {
namespace {

// The status is copied and the event converted inside the try as well, so a failure there costs
// only this one event.
void emit(AppHandle& app, std::string_view status, std::string message) {
    try {
        app.emit(relay_status_event, to_json(RelayEvent{std::string(status), std::move(message)}));
    } catch (...) {
        // An event that cannot be delivered is dropped; the loop goes on.
    }
}

}  // namespace

std::optional<std::string_view> action_label(std::string_view action) {
    if (const SlideAction* entry = find_slide_action(action)) return entry->label;
    return std::nullopt;
}

std::chrono::milliseconds poll_delay(std::uint32_t failures) {
    if (failures == 0) {
        return std::chrono::milliseconds(350);
    }
    // The count is capped before the multiplication, so a long outage cannot overflow it: 1
    // failure gives 400 ms, 3 give 1200 ms, and both 10 and 5000 give 4000 ms.
    return std::chrono::milliseconds(400) * std::min<std::uint32_t>(failures, 10);
}

void poll_session(std::shared_ptr<AppHandle> app, std::shared_ptr<RelayClient> client,
                  std::shared_ptr<RelayState> state, std::uint64_t session_number, CloudSession session,
                  std::shared_ptr<Runtime> runtime, std::shared_ptr<const Keyboard> keyboard) {
    emit(*app, "connected", std::string(connected_message));
    std::shared_ptr<SessionShare> share = state->make_share(session);
    std::uint32_t failures = 0;
    for (;;) {
        // The check runs once a pass, so a session replaced during a poll still handles that reply
        // before it leaves.
        if (state->generation.load(std::memory_order_seq_cst) != session_number) {
            break;
        }
        // This expiry dates from the creation and is not updated by replies: a reply can end the
        // session earlier, further down, but cannot extend it.
        if (runtime->now_ms() >= session.expiresAt) {
            break;
        }
        auto reply = client->poll(session);
        if (!reply) {
            // The count stops at its maximum, because wrapping to 0 would read as success and
            // bring back the 350 ms pause.
            if (failures < std::numeric_limits<std::uint32_t>::max()) {
                ++failures;
            }
            emit(*app, "reconnecting", std::move(reply.error()));
        } else {
            failures = 0;
            if (reply->command) {
                if (auto sent = keyboard->send_key(*reply->command)) {
                    if (share) share->key_sent();
                    // A command without a label is shown by its own text; the view then points
                    // into reply, which lives until the end of this pass.
                    const auto label = action_label(*reply->command).value_or(*reply->command);
                    emit(*app, "command", std::string(label) + " received");
                } else {
                    emit(*app, "permission", std::move(sent.error()));
                }
            }
            if (reply->share && share) share->inbox_waiting();
            if (runtime->now_ms() >= reply->expiresAt) {
                break;
            }
        }
        runtime->sleep_for(poll_delay(failures));
    }
    // Only a session that is still current reports its expiry; a replaced one ends silently, so
    // the page does not take the newer session for expired.
    if (state->generation.load(std::memory_order_seq_cst) == session_number) {
        state->ended(session_number);
        emit(*app, "expired", std::string(expired_message));
    }
    if (share) share->end();
    share.reset();
    client.reset();
    keyboard.reset();
    session = {};
    state.reset();
    app.reset();
}

std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard,
                                                      std::shared_ptr<RelayClient> client) {
    auto created = client->create_session();
    return start_session(std::move(app), std::move(state), std::move(runtime), std::move(keyboard),
                         std::move(client), std::move(created));
}

std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard,
                                                      std::shared_ptr<RelayClient> client,
                                                      std::expected<CloudSession, std::string> created) {
    if (!created) {
        return std::unexpected(std::move(created.error()));
    }
    // Copied out now, because the capture below moves the session into the task.
    SessionView view{created->code, created->remoteUrl, created->expiresAt};
    // The task starts before the session becomes the current one, so that a
    // task that cannot be started leaves the running session polling. It
    // waits for its number before its first poll.
    auto number = std::make_shared<std::atomic<std::uint64_t>>(0);
    try {
        runtime->spawn([app = std::move(app), client = std::move(client), state, number,
                        session = std::move(*created), runtime, keyboard = std::move(keyboard)]() mutable {
            // 0 stands for "no number yet", so make_current has to return something else or the
            // task would go on waiting.
            number->wait(0, std::memory_order_acquire);
            poll_session(std::move(app), std::move(client), std::move(state), number->load(), std::move(session),
                         std::move(runtime), std::move(keyboard));
        });
    } catch (const std::exception& error) {
        return std::unexpected(std::string("Could not start the session's poll task: ") + error.what());
    }
    // The release store pairs with the task's acquiring wait: what make_current wrote is visible
    // before the task first compares generations.
    number->store(state->make_current(view), std::memory_order_release);
    number->notify_one();
    return view;
}

}  // namespace companion
