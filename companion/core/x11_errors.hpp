// Errors of X requests on a connection of ours, kept for the code that made
// them instead of ending the process (Xlib's default): a window that the
// screen watcher looks at may be destroyed at any moment by its owner.
#pragma once

#include <X11/Xlib.h>

namespace companion {

// While it lives, the errors of `display` are noted here (the last one's
// code); errors of other connections go to the handler that was there
// before. A toolkit that sets its own handler later takes the errors of every
// connection; callers therefore also check the status that Xlib returns.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // The code of the last error since the last take() or clear() (0: none).
    // Errors arrive with replies: call XSync() first to hear all of them.
    unsigned char take();
    void clear() { take(); }

private:
    Display* display_;
};

}  // namespace companion
