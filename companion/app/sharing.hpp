// The slide sharing of the application's relay sessions: each session's
// SlideShare, the screen of the display the windows are on, the presenter's
// consent as desktop notifications, and the tray item's tooltip while a phone
// sees the slide show.
#pragma once

#include "core/keyboard_backend.hpp"
#include "core/session.hpp"
#include "core/slide_share.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

namespace companion::app {

inline constexpr std::string_view sharing_tooltip = "Sharing the slide show with your phone";

// How long the desktop's own screen-sharing dialog may stay unanswered: as
// long as the presenter has for the consent notification before it.
inline constexpr std::chrono::milliseconds screen_answer_time = slides::default_answer_time;

// The screen that can be shared on `display`, whose key strokes go through
// `keyboard`: the X11 screen on X11; where the keyboard is the desktop's
// portal (Wayland), the monitor the presenter picks in the desktop's dialog,
// from the keyboard's portal session and read from PipeWire. Opening it waits
// (on the share's worker) at most `answer_time` for that dialog; refused or
// unanswered, the screen fails to open. None elsewhere, so a phone that asks
// there is told "stopped" at once and the presenter is not asked.
slides::ScreenOpener screen_opener(shell::DisplayKind display, std::shared_ptr<keyboard::Backend> keyboard,
                                   std::chrono::milliseconds answer_time = screen_answer_time);

// The tray tooltip says "Sharing the slide show with your phone" while any
// session shares, and the application's name otherwise.
class SharingTooltip {
public:
    explicit SharingTooltip(shell::App& app) : app_(app) {}
    // A session's sharing changed to `sharing`.
    void changed(bool sharing);

private:
    shell::App& app_;
    std::mutex mutex_;
    int sharing_ = 0;
};

// How each new session shares its slides: through a relay client of its own
// (made at its first request), the consent notifications (made at the first
// question) and the screen from `open_screen`.
ShareMaker share_maker(std::shared_ptr<SharingTooltip> tooltip, slides::ScreenOpener open_screen);

}  // namespace companion::app
