// The keyboard layer: the few system calls that posting one synthetic key
// event takes, one implementation per platform (and one that records calls
// for tests). Handles are opaque; each backend gives them its own meaning.
#pragma once

#include <cstdint>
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
    virtual void post(int tap_location, EventRef event) = 0;
    virtual void release(SourceRef source) = 0;
    virtual void release_event(EventRef event) = 0;
};

// The backend of the platform the program was built for.
std::shared_ptr<Backend> platform_backend();

}  // namespace companion::keyboard
