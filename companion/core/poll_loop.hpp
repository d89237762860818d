// The poll task of one relay session, and session start over a given client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/relay_client.hpp"
#include "core/relay_records.hpp"
#include "core/session.hpp"

namespace companion {

inline constexpr std::string_view connected_message = "Cloud remote is ready";
inline constexpr std::string_view expired_message = "Session expired";

// What the page calls a slide action ("Next slide" for "next"); none for other texts.
std::optional<std::string_view> action_label(std::string_view action);

// The pause after a poll: 350 ms after a valid reply, then 400 ms more for
// every failure in a row, at most 4 s.
std::chrono::milliseconds poll_delay(std::uint32_t failures);

// Polls `session` until it expires or a newer session replaces it, posting
// each command as a key stroke and reporting every change as a "relay-status"
// event. Runs on the calling thread; start it as a task of its own.
void poll_session(std::shared_ptr<AppHandle> app, std::shared_ptr<RelayClient> client,
                  std::shared_ptr<RelayState> state, std::uint64_t session_number, CloudSession session,
                  std::shared_ptr<Runtime> runtime, std::shared_ptr<const Keyboard> keyboard);

// start_session over a client of the caller's choosing, which then polls the session.
std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard,
                                                      std::shared_ptr<RelayClient> client);
// The same with the outcome of a creation already made through `client`.
std::expected<SessionView, std::string> start_session(std::shared_ptr<AppHandle> app,
                                                      std::shared_ptr<RelayState> state,
                                                      std::shared_ptr<Runtime> runtime,
                                                      std::shared_ptr<const Keyboard> keyboard,
                                                      std::shared_ptr<RelayClient> client,
                                                      std::expected<CloudSession, std::string> created);

}  // namespace companion
