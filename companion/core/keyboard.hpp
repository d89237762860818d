// Slide actions as key strokes posted to the focused application: the one
// table of actions, their key codes and the labels the page shows, and the
// keyboard that posts them through a platform backend.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace companion {

namespace keyboard {
class Backend;
enum class DisplayServer;

inline constexpr std::string_view permission_text =
    "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility";
inline constexpr std::string_view unknown_command_text = "Unknown command";
inline constexpr std::string_view no_source_text = "Could not create keyboard source";
inline constexpr std::string_view no_event_text = "Could not create keyboard event";
}  // namespace keyboard

struct SlideAction {
    std::string_view action;  // as the phone sends it
    std::uint16_t key_code;   // virtual key code of the standard layout: a key position, not a character
    std::string_view label;   // as the page shows it ("Next slide received")
};

inline constexpr std::array slide_actions{
    SlideAction{"next", 124, "Next slide"},          // Right Arrow
    SlideAction{"previous", 123, "Previous slide"},  // Left Arrow
    SlideAction{"start", 115, "Start"},              // Home
    SlideAction{"end", 119, "End"},                  // End
    SlideAction{"blank", 11, "Black screen"},        // B
};

// The entry of `action` (compared exactly), or null.
const SlideAction* find_slide_action(std::string_view action);

class Keyboard {
public:
    explicit Keyboard(std::shared_ptr<keyboard::Backend> backend);

    // One slide action ("next", "previous", "start", "end", "blank") as one
    // key stroke: key down, then key up. Safe to call from several threads.
    std::expected<void, std::string> send_key(std::string_view action) const;
    // One key event for a virtual key code.
    std::expected<void, std::string> post(std::uint16_t key_code, bool key_down) const;
    // Whether the process may post key events now (asks the system every time).
    bool permission() const;
    // Asks the system for the right to post key events; answers at once.
    // Where the desktop asks the person (the portal's dialog), it answers
    // whether access is there now, and the grant shows at a later check.
    bool request_permission() const;
    // Gives back what access holds; for the end of the application.
    void close() const;
    // `listener(granted)` whenever access changes later than a call answered
    // (see keyboard::Backend::on_access_change); from another thread.
    void on_access_change(std::function<void(bool granted)> listener) const;

private:
    std::shared_ptr<keyboard::Backend> backend_;
};

// The keyboard for windows on `display` (see keyboard::backend_for).
std::shared_ptr<Keyboard> keyboard_for(keyboard::DisplayServer display);

}  // namespace companion
