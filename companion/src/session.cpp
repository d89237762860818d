/*
 * Supplies the standard parts a session runs on: JSON text for its records, a runtime backed by
 * operating system threads, and a start_session that builds the HTTPS client for the fixed relay
 * origin and forwards to the overload taking a client as fourth argument.
 */
#include "session.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "poll_loop.hpp"
#include "relay_origin.hpp"

namespace companion {
namespace {

std::string compact(const nlohmann::ordered_json& value) {
    // Replace rather than throw on text that is not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class ThreadRuntime final : public Runtime {
public:
    // A detached thread is never joined, so a task must own all it uses. The std::thread
    // constructor throws when no thread can be started, and that reaches the caller.
    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

    void sleep_for(std::chrono::milliseconds delay) override { std::this_thread::sleep_for(delay); }

    std::uint64_t now_ms() override {
        // Wall-clock time, which can jump when the system clock is set; a time before the epoch
        // becomes 0 rather than wrapping to a huge unsigned number.
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    }
};

}  // namespace

std::string to_json(const SessionView& view) {
    // The ordered type keeps keys in insertion order, so the text starts with code.
    nlohmann::ordered_json json;
    json["code"] = view.code;
    json["remoteUrl"] = view.remoteUrl;
    json["expiresAt"] = view.expiresAt;
    return compact(json);
}

std::string to_json(const RelayEvent& event) {
    nlohmann::ordered_json json;
    json["status"] = event.status;
    json["message"] = event.message;
    return compact(json);
}

std::shared_ptr<Runtime> thread_runtime() {
    return std::make_shared<ThreadRuntime>();
}

std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime) {
    auto client = std::make_shared<HttpsRelayClient>(std::string(relay_origin), std::make_unique<HttpsClient>());
    return start_session(std::move(app), std::move(state), std::move(runtime), std::move(client));
}

}  // namespace companion
