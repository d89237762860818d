// When the screen source takes a picture: soon after a key stroke, once the
// screen has stopped changing (or after a bounded wait); for changes nobody
// asked for, at most two pictures a second. Pure logic on given times.
#pragma once

#include <chrono>
#include <optional>

namespace companion {

class CapturePacing {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // No change for this long: the screen has settled.
    static constexpr std::chrono::milliseconds quiet{60};
    // The longest wait for the screen to settle after a prompt.
    static constexpr std::chrono::milliseconds settle_limit{400};
    // The shortest time between pictures that nobody asked for.
    static constexpr std::chrono::milliseconds unprompted_gap{500};

    // Something on the screen changed.
    void damaged(Time now);
    // A key stroke was sent, or a new slide show came to the front: a
    // picture is wanted as soon as the screen settles.
    void prompted(Time now);
    // A picture was taken (or there was nothing to take).
    void captured(Time now);

    // When the next picture is due; none when nothing has changed.
    std::optional<Time> due() const;

private:
    std::optional<Time> prompt_;
    std::optional<Time> dirty_since_;
    std::optional<Time> last_damage_;
    std::optional<Time> last_capture_;
};

}  // namespace companion
