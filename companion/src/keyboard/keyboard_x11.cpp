// Key events on X11, posted with the XTEST extension to whichever client has
// the keyboard focus. Every source opens its own display connection, which the
// events made from it share, so concurrent strokes from several threads never
// touch the same connection.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "keyboard/backend.hpp"

namespace companion::keyboard {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::shared_ptr<Display>;

Connection open_connection() {
    Connection display(XOpenDisplay(nullptr), DisplayCloser{});
    if (!display) {
        return {};
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
        return {};
    }
    return display;
}

// The keys that the standard virtual key codes name.
KeySym keysym_for(std::uint16_t key_code) {
    switch (key_code) {
    case 124: return XK_Right;
    case 123: return XK_Left;
    case 115: return XK_Home;
    case 119: return XK_End;
    case 11: return XK_b;
    default: return NoSymbol;
    }
}

struct Source {
    Connection display;
};

struct Event {
    Connection display;
    KeyCode key;
    bool key_down;
};

class X11Backend final : public Backend {
public:
    bool preflight_access() override { return open_connection() != nullptr; }

    // Nothing can be granted on X11: the answer is the same check.
    bool request_access() override { return preflight_access(); }

    SourceRef create_source(int /*state_id*/) override {
        auto display = open_connection();
        if (!display) {
            return nullptr;
        }
        return new Source{std::move(display)};
    }

    EventRef create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) override {
        const auto* from = static_cast<const Source*>(source);
        const KeySym keysym = keysym_for(key_code);
        if (from == nullptr || keysym == NoSymbol) {
            return nullptr;
        }
        const KeyCode key = XKeysymToKeycode(from->display.get(), keysym);
        if (key == 0) {
            return nullptr;
        }
        return new Event{from->display, key, key_down};
    }

    void post(int /*tap_location*/, EventRef event) override {
        const auto* key_event = static_cast<const Event*>(event);
        if (key_event == nullptr) {
            return;
        }
        Display* display = key_event->display.get();
        XTestFakeKeyEvent(display, key_event->key, key_event->key_down ? True : False, CurrentTime);
        // A round trip: the server has handled the event before the call returns.
        XSync(display, False);
    }

    void release(SourceRef source) override { delete static_cast<const Source*>(source); }

    void release_event(EventRef event) override { delete static_cast<const Event*>(event); }
};

}  // namespace

std::shared_ptr<Backend> platform_backend() {
    return std::make_shared<X11Backend>();
}

}  // namespace companion::keyboard
