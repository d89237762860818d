/*
 * Turns an action name into key events on the active keyboard backend. send_key takes one backend,
 * checks access, looks the name up in a table and calls post_with twice, while post sends a single
 * event for a raw code. The installed backend is one atomic shared pointer for the process;
 * callers hold their own reference, so use_backend can swap it while a stroke is running.
 */
#include "native.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "keyboard/backend.hpp"

namespace companion::native {
namespace {

struct SlideKey {
    std::string_view action;
    std::uint16_t key_code;
};

// Virtual key codes of the standard layout: key positions, not characters.
constexpr std::array slide_keys{
    SlideKey{"next", 124},      // Right Arrow
    SlideKey{"previous", 123},  // Left Arrow
    SlideKey{"start", 115},     // Home
    SlideKey{"end", 119},       // End
    SlideKey{"blank", 11},      // B
};

std::atomic<std::shared_ptr<keyboard::Backend>>& installed_backend() {
    static std::atomic<std::shared_ptr<keyboard::Backend>> backend;
    return backend;
}

// A null pointer in the slot selects the platform's backend, which is made once, on the first call
// that needs it, and then kept.
std::shared_ptr<keyboard::Backend> current_backend() {
    if (auto backend = installed_backend().load()) {
        return backend;
    }
    static const std::shared_ptr<keyboard::Backend> platform = keyboard::platform_backend();
    return platform;
}

// Owns one handle of the backend and hands it back exactly once.
template <typename Ref, void (keyboard::Backend::*Release)(Ref)>
class Owned {
public:
    // Stores a plain reference, so the backend must outlive this object; callers of post_with hold
    // a shared pointer for the whole call.
    Owned(keyboard::Backend& backend, Ref ref) : backend_(backend), ref_(ref) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    void reset() {
        // Clearing the handle before the release makes a later reset or the destructor do nothing.
        if (auto ref = std::exchange(ref_, nullptr)) {
            (backend_.*Release)(ref);
        }
    }

private:
    keyboard::Backend& backend_;
    Ref ref_;
};

using OwnedSource = Owned<keyboard::SourceRef, &keyboard::Backend::release>;
using OwnedEvent = Owned<keyboard::EventRef, &keyboard::Backend::release_event>;

std::expected<void, std::string> post_with(keyboard::Backend& backend, std::uint16_t key_code, bool key_down) {
    OwnedSource source(backend, backend.create_source(keyboard::hid_system_state));
    if (!source) {
        return std::unexpected(std::string(no_source_text));
    }
    OwnedEvent event(backend, backend.create_key_event(source.get(), key_code, key_down));
    // The source goes back as soon as the event is made, so a backend's events must not depend on
    // their source staying alive.
    source.reset();
    if (!event) {
        return std::unexpected(std::string(no_event_text));
    }
    // Posting reports nothing: an event that was made counts as posted.
    backend.post(keyboard::hid_event_tap, event.get());
    return {};
}

}  // namespace

std::expected<void, std::string> send_key(std::string_view action) {
    // One backend for the whole stroke, even if another is installed meanwhile.
    const auto backend = current_backend();
    // Access is checked first, so without permission even an unknown action gets the permission
    // text.
    if (!backend->preflight_access()) {
        return std::unexpected(std::string(permission_text));
    }
    const SlideKey* key = nullptr;
    for (const auto& candidate : slide_keys) {
        if (candidate.action == action) {
            key = &candidate;
        }
    }
    if (key == nullptr) {
        return std::unexpected(std::string(unknown_command_text));
    }
    // A failed key down ends the stroke before any key up. For "next" both calls carry code 124.
    if (auto down = post_with(*backend, key->key_code, true); !down) {
        return down;
    }
    return post_with(*backend, key->key_code, false);
}

std::expected<void, std::string> post(std::uint16_t key_code, bool key_down) {
    return post_with(*current_backend(), key_code, key_down);
}

bool keyboard_permission() {
    return current_backend()->preflight_access();
}

bool request_keyboard_permission() {
    return current_backend()->request_access();
}

void use_backend(std::shared_ptr<keyboard::Backend> backend) {
    installed_backend().store(std::move(backend));
}

}  // namespace companion::native
