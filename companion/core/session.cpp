/*
 * Turns session views and relay events into JSON, and chooses the relay client a session starts
 * with. begin_early_session may park a session in RelayState; start_session takes it out and
 * continues with its client, or with a new one if it yields nothing.
 */
#include "core/session.hpp"

#include <nlohmann/json.hpp>

#include "core/early_session.hpp"
#include "core/poll_loop.hpp"
#include "core/relay_origin.hpp"

namespace companion {
namespace {

std::string compact(const nlohmann::ordered_json& value) {
    // Replace rather than throw on text that is not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<RelayClient> new_relay_client() {
    return std::make_shared<HttpsRelayClient>(std::string(relay_origin), std::make_unique<HttpsClient>());
}

}  // namespace

std::string to_json(const SessionView& view) {
    // ordered_json keeps insertion order, so these assignments fix the member order.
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

std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard) {
    // Taking empties the slot, so a later call goes straight to a new client.
    if (auto early = state->take_early()) {
        if (auto created = early->take(*runtime)) {
            // The arguments are moved only on this returning path, leaving them intact for the
            // fallback below.
            return start_session(std::move(app), std::move(state), std::move(runtime), std::move(keyboard),
                                 std::move(created->client), std::move(created->session));
        }
    }
    return start_session(std::move(app), std::move(state), std::move(runtime), std::move(keyboard),
                         new_relay_client());
}

void begin_early_session(RelayState& state, std::shared_ptr<Runtime> runtime) {
    try {
        // A throw here comes before set_early runs, so the slot stays unchanged.
        state.set_early(EarlySession::begin(std::move(runtime), new_relay_client()));
    } catch (const std::exception&) {
        // No task could be started: the page's start_session creates its session itself.
    }
}

}  // namespace companion
