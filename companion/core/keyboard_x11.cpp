// Key events on X11, posted with the XTEST extension to whichever client has
// the keyboard focus.
//
// Xlib's extension bookkeeping is not safe when connections that used XTEST
// are opened and closed on several threads at once (it corrupts the heap), and
// a connection per stroke would cost a connection set-up each time; so the
// process opens one connection on first use and keeps it, and Xlib serialises
// the threads on it. The access check asks the server about XTEST on that
// connection every time: a round trip, so a server that has gone is noticed.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>

#include "core/keyboard_backend.hpp"

namespace companion::keyboard {
namespace {

// Xlib is safe to use from several threads only when XInitThreads ran before
// any other Xlib call of the process, the GUI toolkit's included; a static
// initialiser runs before main.
const bool xlib_threads_ready = XInitThreads() != 0;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

bool has_xtest(Display* display) {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    return XQueryExtension(display, "XTEST", &opcode, &event_base, &error_base) != 0;
}

Connection open_checked() {
    if (!xlib_threads_ready) {
        return {};
    }
    Connection display(XOpenDisplay(nullptr));
    if (!display || !has_xtest(display.get())) {
        return {};
    }
    return display;
}

// The connection that carries every key event, opened on first use.
Display* event_connection() {
    static std::atomic<Display*> shared{nullptr};
    if (Display* display = shared.load(std::memory_order_acquire)) {
        return display;
    }
    Connection opened = open_checked();
    if (!opened) {
        return nullptr;
    }
    Display* expected = nullptr;
    if (shared.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel)) {
        return opened.release();
    }
    return expected;  // another thread was first; ours closes unused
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
    Display* display;
};

struct Event {
    Display* display;
    KeyCode key;
    bool key_down;
};

class X11Backend final : public Backend {
public:
    bool preflight_access() override {
        Display* display = event_connection();
        return display != nullptr && has_xtest(display);
    }

    // Nothing can be granted on X11: the answer is the same check.
    bool request_access() override { return preflight_access(); }

    SourceRef create_source(int /*state_id*/) override {
        Display* display = event_connection();
        if (display == nullptr) {
            return nullptr;
        }
        return new Source{display};
    }

    EventRef create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) override {
        const auto* from = static_cast<const Source*>(source);
        const KeySym keysym = keysym_for(key_code);
        if (from == nullptr || keysym == NoSymbol) {
            return nullptr;
        }
        const KeyCode key = XKeysymToKeycode(from->display, keysym);
        if (key == 0) {
            return nullptr;
        }
        return new Event{from->display, key, key_down};
    }

    bool post(int /*tap_location*/, EventRef event) override {
        const auto* key_event = static_cast<const Event*>(event);
        if (key_event == nullptr) {
            return false;
        }
        XTestFakeKeyEvent(key_event->display, key_event->key, key_event->key_down ? True : False, CurrentTime);
        // A round trip: the server has handled the event before the call returns.
        XSync(key_event->display, False);
        return true;
    }

    void release(SourceRef source) override { delete static_cast<const Source*>(source); }

    void release_event(EventRef event) override { delete static_cast<const Event*>(event); }
};

}  // namespace

std::shared_ptr<Backend> x11_backend() {
    return std::make_shared<X11Backend>();
}

}  // namespace companion::keyboard
