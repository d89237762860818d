// Key strokes through XTest, read back from a focused X window. Runs on a
// private X server (tests/support/with-xvfb).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "core/keyboard.hpp"
#include "core/keyboard_backend.hpp"

namespace companion {
namespace {

using namespace std::chrono_literals;

// Sends key strokes through the x11 Keyboard and checks what reaches a focused window on a
// separate X connection. FocusedWindow maps itself and takes the focus, so it must exist before a
// test sends a stroke. Its next_key turns queued X events into KeySeen values, which the tests
// compare with the expected press and release. The last test needs no window: it checks that both
// permission calls and a stroke are refused.
struct KeySeen {
    bool press;
    KeySym keysym;
    bool operator==(const KeySeen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows the key's name
// instead of raw bytes.
void PrintTo(const KeySeen& key, std::ostream* out) {
    *out << (key.press ? "press " : "release ") << XKeysymToString(key.keysym);
}

// A window of its own connection that has the keyboard focus.
class FocusedWindow {
public:
    // With no display the constructor leaves early and ready() is false; callers check that first,
    // because next_key uses the connection unconditionally.
    FocusedWindow() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            return;
        }
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 200, 100, 0,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
        // Selected before mapping, since the server reports MapNotify only to clients that have
        // already asked for it.
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        // The X server rejects setting the focus to a window that is not viewable, so the mapping
        // has to be confirmed first.
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        // The round trip makes sure the server has handled the focus request before another
        // connection sends keys.
        XSync(display_, False);
    }
    ~FocusedWindow() {
        if (display_ != nullptr) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    bool ready() const { return display_ != nullptr; }

    // The next key event, or none when nothing arrives before the deadline.
    std::optional<KeySeen> next_key(std::chrono::milliseconds deadline = 5s) {
        // A fixed end time, so unrelated events that wake the loop don't extend the wait.
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // Drained before polling: events Xlib has already read into its own queue no longer
            // make the socket readable.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress || event.type == KeyRelease) {
                    // Index 0 is the unshifted symbol, so the B key reads as XK_b whatever
                    // modifiers are held.
                    return KeySeen{event.type == KeyPress, XLookupKeysym(&event.xkey, 0)};
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // The cast truncates, so a remainder under one millisecond counts as expired.
            if (left <= 0ms) {
                return std::nullopt;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

private:
    Display* display_;
    Window window_ = 0;
};

TEST(X11Keyboard, AccessIsGrantedWhereXTestIsPresent) {
    const Keyboard keys = *keyboard_for(keyboard::DisplayServer::x11);
    EXPECT_TRUE(keys.permission());
    EXPECT_TRUE(keys.request_permission());
}

TEST(X11Keyboard, EachActionArrivesAsPressThenRelease) {
    const Keyboard keys = *keyboard_for(keyboard::DisplayServer::x11);
    FocusedWindow window;
    ASSERT_TRUE(window.ready());
    const std::vector<std::pair<std::string, KeySym>> actions = {
        {"next", XK_Right}, {"previous", XK_Left}, {"start", XK_Home}, {"end", XK_End}, {"blank", XK_b}};
    for (const auto& [action, keysym] : actions) {
        SCOPED_TRACE(action);
        const auto sent = keys.send_key(action);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        EXPECT_EQ(window.next_key(), (KeySeen{true, keysym}));
        EXPECT_EQ(window.next_key(), (KeySeen{false, keysym}));
    }
    // An unknown action must fail without sending anything; the short wait keeps this check for
    // silence quick.
    EXPECT_FALSE(keys.send_key("black").has_value());
    EXPECT_EQ(window.next_key(200ms), std::nullopt);
}

// One key per thread: strokes of one key that overlap would merge on the one
// keyboard the server has, as they would on a real one.
TEST(X11Keyboard, StrokesFromSeveralThreadsAllArrive) {
    const Keyboard keys = *keyboard_for(keyboard::DisplayServer::x11);
    FocusedWindow window;
    ASSERT_TRUE(window.ready());
    constexpr int strokes = 10;
    const std::map<std::string, KeySym> actions = {
        {"next", XK_Right}, {"previous", XK_Left}, {"start", XK_Home}, {"end", XK_End}};
    std::vector<std::thread> senders;
    for (const auto& [action, keysym] : actions) {
        // The action is copied into each thread, while the one Keyboard is shared by reference and
        // outlives the joins below.
        senders.emplace_back([action, &keys] {
            for (int i = 0; i < strokes; ++i) {
                EXPECT_TRUE(keys.send_key(action).has_value());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::map<KeySym, std::pair<int, int>> seen;  // presses, releases
    // Presses and releases of a key must alternate; a key not seen yet starts as up.
    std::map<KeySym, bool> down;
    int events = 0;
    while (const auto key = window.next_key(2s)) {
        auto& [presses, releases] = seen[key->keysym];
        if (key->press) {
            EXPECT_FALSE(down[key->keysym]);
            ++presses;
        } else {
            EXPECT_TRUE(down[key->keysym]);
            ++releases;
        }
        down[key->keysym] = key->press;
        // 10 strokes * 2 events * 4 keys = 80 events end the loop at once; if some are lost, it
        // ends after 2 s of silence.
        if (++events == strokes * 2 * static_cast<int>(actions.size())) {
            break;
        }
    }
    for (const auto& [action, keysym] : actions) {
        EXPECT_EQ(seen[keysym], std::make_pair(strokes, strokes)) << action;
    }
}

// Run on its own, with DISPLAY naming a server that does not exist.
TEST(X11KeyboardWithoutServer, RefusesAccessAndEveryStroke) {
    // A Keyboard is expected even without a server; the failure shows up in its calls.
    const Keyboard keys = *keyboard_for(keyboard::DisplayServer::x11);
    EXPECT_FALSE(keys.permission());
    EXPECT_FALSE(keys.request_permission());
    const auto sent = keys.send_key("next");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), keyboard::permission_text);
}

}  // namespace
}  // namespace companion
