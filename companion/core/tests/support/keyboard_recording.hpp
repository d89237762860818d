// A keyboard backend that posts nothing: it records every call, in order, and
// can be told to refuse access, to fail creating sources or events, or to
// leave a posted event undelivered.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/keyboard_backend.hpp"

namespace companion::keyboard {

class RecordingBackend final : public Backend {
public:
    struct Call {
        enum class Kind { preflight, request, create_source, create_event, post, release_source, release_event };
        Kind kind;
        int argument = 0;              // state id (create_source) or tap location (post)
        std::uint16_t key_code = 0;    // create_event
        bool key_down = false;         // create_event
        std::uint64_t handle = 0;      // serial of the source or event the call made or used
        bool operator==(const Call&) const = default;
    };

    // A key event that reached post(), as the focused application would see it.
    struct Posted {
        std::uint16_t key_code;
        bool key_down;
        bool operator==(const Posted&) const = default;
    };

    void set_access(bool granted);
    void set_request_grants(bool granted);
    // Fails the n-th (0-based) creation of a source or event from now on; none when empty.
    void fail_source_at(std::optional<unsigned> index);
    void fail_event_at(std::optional<unsigned> index);
    // Leaves the n-th (0-based) posted event from now on undelivered.
    void fail_post_at(std::optional<unsigned> index);

    std::vector<Call> calls() const;
    std::vector<Posted> posted() const;
    // Sources and events created but not released yet.
    std::size_t live_handles() const;
    void clear();

    bool preflight_access() override;
    bool request_access() override;
    SourceRef create_source(int state_id) override;
    EventRef create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) override;
    bool post(int tap_location, EventRef event) override;
    void release(SourceRef source) override;
    void release_event(EventRef event) override;

private:
    struct Handle;

    mutable std::mutex mutex_;
    bool access_ = true;
    bool request_grants_ = true;
    std::optional<unsigned> fail_source_at_;
    std::optional<unsigned> fail_event_at_;
    std::optional<unsigned> fail_post_at_;
    unsigned posts_made_ = 0;
    unsigned sources_made_ = 0;
    unsigned events_made_ = 0;
    std::uint64_t next_serial_ = 1;
    std::size_t live_ = 0;
    std::vector<Call> calls_;
    std::vector<Posted> posted_;
};

}  // namespace companion::keyboard
