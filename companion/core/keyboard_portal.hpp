// Key events on Wayland, through the desktop's remote-desktop portal on the
// session bus. "Access" is a started portal session with a keyboard; asking
// for it opens the desktop's own consent dialog, and the answer arrives later.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/keyboard_backend.hpp"

namespace companion::keyboard {

class PortalBackend : public Backend {
public:
    enum class Access {
        none,     // no session: never asked, refused, failed or ended
        asking,   // a request is under way (the dialog may be open)
        granted,  // a started session with a keyboard
    };

    virtual Access access() const = 0;
    // Waits until access is `wanted`; false at the deadline.
    virtual bool wait_for(Access wanted, std::chrono::milliseconds timeout) const = 0;
};

// The portal backend on the message bus at `bus_address`; on the session
// bus when it is empty.
std::shared_ptr<PortalBackend> portal_backend_on(std::string bus_address);

}  // namespace companion::keyboard
