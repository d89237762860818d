// The picture on the presenter's screen on Wayland: the monitor as the
// desktop's portal shares it, read from its PipeWire stream.
//
// On Wayland no program may learn which window is in front or whether it
// covers the screen, so the full-screen detection of X11 has no
// counterpart: the whole monitor is what the audience sees, and NoSlideShow
// is only sent when the stream ends (the presenter stopped sharing).
#pragma once

#include <memory>

#include "core/keyboard_portal.hpp"
#include "core/screen_source.hpp"

namespace companion {

// The source of `stream` (from keyboard::PortalBackend::share_screen); it
// owns the stream's descriptor from here on. Not to be stopped or destroyed
// from within its own `shot`.
std::unique_ptr<ScreenSource> open_pipewire_screen(keyboard::ScreenStream stream);

}  // namespace companion
