/*
 * Sorts X protocol errors by connection. The first ErrorTrap installs one process-wide Xlib
 * handler, which stays in place and looks the failing display up in a registry that a mutex
 * guards. On a hit the error code is stored in the registry until take() collects it; on a miss
 * the error goes on to the handler that was set before.
 */
#include "core/x11_errors.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace companion {
namespace {

struct Trapped {
    std::mutex mutex;
    std::vector<std::pair<Display*, unsigned char>> displays;  // with the last error's code
    XErrorHandler previous = nullptr;
};

Trapped& trapped() {
    static Trapped registry;
    return registry;
}

// Runs on the thread whose request failed, while Xlib holds that display.
int note_error(Display* display, XErrorEvent* error) {
    Trapped& registry = trapped();
    XErrorHandler previous = nullptr;
    {
        const std::lock_guard lock(registry.mutex);
        for (auto& [trapped_display, code] : registry.displays) {
            if (trapped_display == display) {
                code = error->error_code;
                return 0;
            }
        }
        // Copied out so that the older handler runs after the lock is released.
        previous = registry.previous;
    }
    return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    Trapped& registry = trapped();
    static std::once_flag installed;
    std::call_once(installed, [&] {
        // note_error takes the registry lock while Xlib holds a display, so Xlib is called here
        // before that lock is taken, never under it.
        XErrorHandler previous = XSetErrorHandler(note_error);
        const std::lock_guard lock(registry.mutex);
        registry.previous = previous;
    });
    const std::lock_guard lock(registry.mutex);
    registry.displays.emplace_back(display, 0);
}

ErrorTrap::~ErrorTrap() {
    Trapped& registry = trapped();
    const std::lock_guard lock(registry.mutex);
    std::erase_if(registry.displays, [&](const auto& entry) { return entry.first == display_; });
}

unsigned char ErrorTrap::take() {
    Trapped& registry = trapped();
    const std::lock_guard lock(registry.mutex);
    for (auto& [display, code] : registry.displays) {
        if (display == display_) {
            return std::exchange(code, 0);
        }
    }
    return 0;
}

}  // namespace companion
