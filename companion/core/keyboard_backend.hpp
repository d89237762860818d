// The keyboard layer: the few system calls that posting one synthetic key
// event takes, one implementation per platform (and one that records calls
// for tests). Handles are opaque; each backend gives them its own meaning.
//
// On Linux the backend depends on the display the program's windows are on:
// on X11, XTest; on Wayland, where XTest reaches only programs that run
// through XWayland, the desktop's remote-desktop portal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace companion::keyboard {

// Opaque handles, owned by the caller until handed back to release().
using SourceRef = const void*;
using EventRef = const void*;

// State id of the system-wide hardware input state.
inline constexpr int hid_system_state = 1;
// Tap location of the hardware input tap.
inline constexpr int hid_event_tap = 0;

class Backend {
public:
    virtual ~Backend() = default;

    // Whether the process may post key events now; shows nothing.
    virtual bool preflight_access() = 0;
    // Asks for the right to post key events; true when it is granted.
    virtual bool request_access() = 0;

    // A new event source for the given state, or null.
    virtual SourceRef create_source(int state_id) = 0;
    // A key event for a virtual key code, or null.
    virtual EventRef create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) = 0;
    // Delivers the event; false when it was not delivered (a backend whose
    // system call reports nothing always answers true).
    virtual bool post(int tap_location, EventRef event) = 0;
    virtual void release(SourceRef source) = 0;
    virtual void release_event(EventRef event) = 0;

    // Gives back the access the process holds, when the system grants it for
    // a time (the portal's session); the application calls it as it ends.
    virtual void close() {}

    // Called, on a thread of the backend's, whenever access changes without a
    // call of ours having answered it: a grant that the person gives after
    // request_access has returned, a refusal, a grant the desktop ends. The
    // argument is whether access is there now. Backends whose answer is
    // always immediate never call it. Replaces any earlier listener; an empty
    // one stops the calls.
    virtual void on_access_change(std::function<void(bool granted)> /*listener*/) {}
};

// The kind of display the program's windows are on.
enum class DisplayServer { x11, wayland, other };

// The backend for windows on `display`: XTest for X11, the portal for
// Wayland, and for any other display one that never has access.
std::shared_ptr<Backend> backend_for(DisplayServer display);

// One per backend source file.
std::shared_ptr<Backend> x11_backend();
std::shared_ptr<Backend> portal_backend();

}  // namespace companion::keyboard
