// An application handle that records the events it is asked to emit, and can
// be waited on from another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/session.hpp"

namespace companion::testing {

struct EmittedEvent {
    std::string name;
    std::string status;
    std::string message;
    bool operator==(const EmittedEvent&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable events when a comparison
// fails, so it must stay in the same namespace as the type.
inline void PrintTo(const EmittedEvent& event, std::ostream* out) {
    *out << event.name << " " << event.status << ": " << event.message;
}

// Builds the expected value for comparing with events(), with the event name fixed.
inline EmittedEvent relay_status(std::string status, std::string message) {
    return {"relay-status", std::move(status), std::move(message)};
}

class RecordingApp final : public AppHandle {
public:
    // Expects a JSON object with string fields status and message; nlohmann::json throws on
    // anything else. Parsing is done before the lock is taken, which keeps the locked part short.
    void emit(std::string_view event, const std::string& json_payload) override {
        const auto payload = nlohmann::json::parse(json_payload);
        {
            std::lock_guard lock(mutex_);
            // The three lists grow together under one lock, so the same index in each belongs to
            // the same event.
            payloads_.push_back(json_payload);
            emitters_.push_back(::gettid());
            events_.push_back({std::string(event), payload.at("status").get<std::string>(),
                               payload.at("message").get<std::string>()});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex straight away.
        changed_.notify_all();
    }

    std::vector<EmittedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

    // The system's id of the thread that emitted each event.
    std::vector<pid_t> emitters() const {
        std::lock_guard lock(mutex_);
        return emitters_;
    }

    // Waits until an event with `status` has been emitted.
    bool wait_for(std::string_view status, std::chrono::milliseconds deadline) const {
        std::unique_lock lock(mutex_);
        // The search covers the whole list, so an event emitted before the wait began counts as
        // well. The result is false when the deadline passes without a match.
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& event : events_) {
                if (event.status == status) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    // Mutable so that the const readers and wait_for can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
    std::vector<std::string> payloads_;
    std::vector<pid_t> emitters_;
};

}  // namespace companion::testing
