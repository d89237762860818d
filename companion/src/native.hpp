// Slide actions as key strokes posted to the focused application.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace companion::keyboard {
class Backend;
}

namespace companion::native {

inline constexpr std::string_view permission_text =
    "Enable Redivivi Vavezev in Privacy & Security \u2192 Accessibility";
inline constexpr std::string_view unknown_command_text = "Unknown command";
inline constexpr std::string_view no_source_text = "Could not create keyboard source";
inline constexpr std::string_view no_event_text = "Could not create keyboard event";

// One slide action ("next", "previous", "start", "end", "blank") as one key
// stroke: key down, then key up. Safe to call from several threads at once.
std::expected<void, std::string> send_key(std::string_view action);

// One key event for a virtual key code.
std::expected<void, std::string> post(std::uint16_t key_code, bool key_down);

// Whether the process may post key events now (asks the system every time).
bool keyboard_permission();
// Asks the system for the right to post key events; answers at once.
bool request_keyboard_permission();

// The keyboard layer that the functions above use. The process starts with
// the platform's own; tests install a recording one; null returns to the
// platform's. A stroke under way finishes on the backend it started with.
void use_backend(std::shared_ptr<keyboard::Backend> backend);

}  // namespace companion::native
