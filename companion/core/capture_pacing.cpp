/*
 * Works out when the next picture is due from the times of the latest prompt, changes and picture;
 * a waiting prompt goes before plain changes, and captured() clears both.
 */
#include "core/capture_pacing.hpp"

#include <algorithm>

namespace companion {

void CapturePacing::damaged(Time now) {
    last_damage_ = now;
    // Only the first change since a picture is kept here, so constant movement cannot push the
    // settle limit further away.
    if (!dirty_since_) {
        dirty_since_ = now;
    }
}

void CapturePacing::prompted(Time now) {
    prompt_ = now;
}

void CapturePacing::captured(Time now) {
    prompt_.reset();
    dirty_since_.reset();
    last_capture_ = now;
}

std::optional<CapturePacing::Time> CapturePacing::due() const {
    if (prompt_) {
        // Damage from before the prompt says nothing about the screen settling after it.
        const Time changed = std::max(*prompt_, last_damage_.value_or(*prompt_));
        return std::min(changed + quiet, *prompt_ + settle_limit);
    }
    if (dirty_since_) {
        const Time settled = std::min(*last_damage_ + quiet, *dirty_since_ + settle_limit);
        // With a picture at 0 ms and changes from 10 to 30 ms, the screen settles at min(90, 410)
        // = 90, but the picture waits until max(90, 500) = 500.
        return last_capture_ ? std::max(settled, *last_capture_ + unprompted_gap) : settled;
    }
    return std::nullopt;
}

}  // namespace companion
