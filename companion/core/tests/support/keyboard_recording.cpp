/*
 * Replaces system key sources and events with small heap handles, and keeps two lists: the calls
 * made, and the key events that were delivered. Control runs from a source to the events made from
 * it, then to post, and last to the releases, with a live count that shows what was left
 * unreleased. Access and failures are set up beforehand and take effect when the backend is next
 * called. One mutex guards all of this state, so a test can read the lists while another thread
 * types.
 */
#include "support/keyboard_recording.hpp"

namespace companion::keyboard {

// Sources and events share this type behind their opaque refs, so is_event is what tells them
// apart. For a source the key fields are just filler.
struct RecordingBackend::Handle {
    std::uint64_t serial;
    bool is_event;
    std::uint16_t key_code;
    bool key_down;
};

void RecordingBackend::set_access(bool granted) {
    std::lock_guard lock(mutex_);
    access_ = granted;
}

void RecordingBackend::set_request_grants(bool granted) {
    std::lock_guard lock(mutex_);
    request_grants_ = granted;
}

void RecordingBackend::fail_source_at(std::optional<unsigned> index) {
    std::lock_guard lock(mutex_);
    fail_source_at_ = index;
    // Restarting the count makes the index relative to this call: with 1, the next creation
    // succeeds, the second fails and later ones succeed again.
    sources_made_ = 0;
}

void RecordingBackend::fail_event_at(std::optional<unsigned> index) {
    std::lock_guard lock(mutex_);
    fail_event_at_ = index;
    events_made_ = 0;
}

void RecordingBackend::fail_post_at(std::optional<unsigned> index) {
    std::lock_guard lock(mutex_);
    fail_post_at_ = index;
    posts_made_ = 0;
}

std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<RecordingBackend::Posted> RecordingBackend::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::size_t RecordingBackend::live_handles() const {
    std::lock_guard lock(mutex_);
    return live_;
}

// Empties both lists but keeps access, failure settings, counters and the live count, so handles
// made earlier are still accounted for when they are released.
void RecordingBackend::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    posted_.clear();
}

bool RecordingBackend::preflight_access() {
    std::lock_guard lock(mutex_);
    calls_.push_back({.kind = Call::Kind::preflight});
    return access_;
}

bool RecordingBackend::request_access() {
    std::lock_guard lock(mutex_);
    calls_.push_back({.kind = Call::Kind::request});
    // A grant sticks, so preflight_access reports it afterwards. When requests do not grant, the
    // answer is the access as it already stood.
    if (request_grants_) {
        access_ = true;
    }
    return access_;
}

SourceRef RecordingBackend::create_source(int state_id) {
    std::lock_guard lock(mutex_);
    // Compared before the increment, which makes the index 0-based. A failed attempt is counted
    // too, so one index fails one creation.
    const bool fail = fail_source_at_ && *fail_source_at_ == sources_made_;
    ++sources_made_;
    if (fail) {
        calls_.push_back({.kind = Call::Kind::create_source, .argument = state_id});
        return nullptr;
    }
    auto* handle = new Handle{next_serial_++, false, 0, false};
    ++live_;
    calls_.push_back({.kind = Call::Kind::create_source, .argument = state_id, .handle = handle->serial});
    return handle;
}

EventRef RecordingBackend::create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) {
    std::lock_guard lock(mutex_);
    const auto* from = static_cast<const Handle*>(source);
    // A null source, or an event passed as a source, fails in the same way as a planned failure
    // and also advances the count.
    const bool fail = from == nullptr || from->is_event || (fail_event_at_ && *fail_event_at_ == events_made_);
    ++events_made_;
    Call call{.kind = Call::Kind::create_event, .key_code = key_code, .key_down = key_down};
    if (fail) {
        calls_.push_back(call);
        return nullptr;
    }
    auto* handle = new Handle{next_serial_++, true, key_code, key_down};
    ++live_;
    call.handle = handle->serial;
    calls_.push_back(call);
    return handle;
}

bool RecordingBackend::post(int tap_location, EventRef event) {
    std::lock_guard lock(mutex_);
    const auto* handle = static_cast<const Handle*>(event);
    calls_.push_back({.kind = Call::Kind::post, .argument = tap_location, .handle = handle ? handle->serial : 0});
    // A lost post is in calls() but not in posted(). Posting null uses up an index as well.
    const bool lost = fail_post_at_ && *fail_post_at_ == posts_made_;
    ++posts_made_;
    if (lost || handle == nullptr || !handle->is_event) {
        return false;
    }
    posted_.push_back({handle->key_code, handle->key_down});
    return true;
}

void RecordingBackend::release(SourceRef source) {
    std::lock_guard lock(mutex_);
    const auto* handle = static_cast<const Handle*>(source);
    // The serial has to be read before the delete. Null is logged as 0, which no handle has
    // because serials start at 1.
    calls_.push_back({.kind = Call::Kind::release_source, .handle = handle ? handle->serial : 0});
    if (handle != nullptr) {
        --live_;
        delete handle;
    }
}

void RecordingBackend::release_event(EventRef event) {
    std::lock_guard lock(mutex_);
    const auto* handle = static_cast<const Handle*>(event);
    calls_.push_back({.kind = Call::Kind::release_event, .handle = handle ? handle->serial : 0});
    if (handle != nullptr) {
        --live_;
        delete handle;
    }
}

}  // namespace companion::keyboard
