// The picture on the presenter's screen while a slide show is in front, for
// the phone's slide view. One implementation per display server
// (screen_x11.cpp on X11).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace companion {

// When a picture was read off the screen and made into a JPEG, on the wall
// clock (the one clock a phone's page on the same machine can read too), for
// the benchmarks of the slide view.
struct SlideTiming {
    using Time = std::chrono::system_clock::time_point;
    Time capture_started;
    Time captured;
    Time encoded;
};

// One picture of the slide show: a JPEG of at most 720 pixels on its long
// side, `width` by `height` pixels.
struct Slide {
    std::vector<std::uint8_t> jpeg;
    int width = 0;
    int height = 0;
    SlideTiming timing;
};

// No full-screen window is in front: nothing of the screen is shown.
struct NoSlideShow {};

using ScreenShot = std::variant<Slide, NoSlideShow>;

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Starts watching; `shot` is called on the source's own thread with each new picture
    // (a picture identical to the last one is skipped) and with NoSlideShow whenever there
    // stops being a full-screen window in front (once per change).
    virtual std::expected<void, std::string> start(std::function<void(ScreenShot)> shot) = 0;
    // No call of `shot` after it returns. Safe to call twice.
    virtual void stop() = 0;
    // A key stroke was just sent: send a picture once the screen has settled (bounded wait).
    virtual void key_sent() = 0;
};

// The X11 display named (empty: $DISPLAY).
std::expected<std::unique_ptr<ScreenSource>, std::string> open_x11_screen(std::string display_name = {});

}  // namespace companion
