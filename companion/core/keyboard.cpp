/*
 * Turns the name of a slide action into a key stroke, sent through a keyboard::Backend, and picks
 * that backend for a display. send_key checks access, looks the name up in slide_actions and calls
 * post once for key down and once for key up. Each post makes a source, makes an event from it,
 * delivers the event and hands both handles back. Keyboard keeps no state besides the shared
 * backend, so access and its changes are the backend's concern.
 */
#include "core/keyboard.hpp"

#include <utility>

#include "core/keyboard_backend.hpp"

namespace companion {
namespace {

// Owns one handle of the backend and hands it back exactly once.
template <typename Ref, void (keyboard::Backend::*Release)(Ref)>
class Owned {
public:
    Owned(keyboard::Backend& backend, Ref ref) : backend_(backend), ref_(ref) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    void reset() {
        // The handle is cleared before it is released, so an early reset() followed by the
        // destructor releases it once, and a null handle never reaches the backend.
        if (auto ref = std::exchange(ref_, nullptr)) {
            (backend_.*Release)(ref);
        }
    }

private:
    // Held by reference: the backend must outlive this owner.
    keyboard::Backend& backend_;
    Ref ref_;
};

using OwnedSource = Owned<keyboard::SourceRef, &keyboard::Backend::release>;
using OwnedEvent = Owned<keyboard::EventRef, &keyboard::Backend::release_event>;

}  // namespace

const SlideAction* find_slide_action(std::string_view action) {
    for (const auto& entry : slide_actions) {
        // Case counts: "next" finds key code 124, "Next" finds nothing. The pointer leads into the
        // constant table, so it stays valid.
        if (entry.action == action) return &entry;
    }
    return nullptr;
}

// The backend must not be null: the methods call it unchecked.
Keyboard::Keyboard(std::shared_ptr<keyboard::Backend> backend) : backend_(std::move(backend)) {}

std::expected<void, std::string> Keyboard::send_key(std::string_view action) const {
    // Access comes before the lookup, so without it even an unknown action is answered with
    // permission_text.
    if (!backend_->preflight_access()) {
        return std::unexpected(std::string(keyboard::permission_text));
    }
    const SlideAction* key = find_slide_action(action);
    if (key == nullptr) {
        return std::unexpected(std::string(keyboard::unknown_command_text));
    }
    // When key down fails, its error is returned and no key up is sent.
    if (auto down = post(key->key_code, true); !down) {
        return down;
    }
    return post(key->key_code, false);
}

std::expected<void, std::string> Keyboard::post(std::uint16_t key_code, bool key_down) const {
    OwnedSource source(*backend_, backend_->create_source(keyboard::hid_system_state));
    if (!source) {
        return std::unexpected(std::string(keyboard::no_source_text));
    }
    OwnedEvent event(*backend_, backend_->create_key_event(source.get(), key_code, key_down));
    // Released before the event is posted, so a backend's event must stay usable without its
    // source.
    source.reset();
    if (!event) {
        return std::unexpected(std::string(keyboard::no_event_text));
    }
    // An event that was made but not delivered (the portal went away in
    // between) is a failure, never a stroke reported as sent.
    if (!backend_->post(keyboard::hid_event_tap, event.get())) {
        return std::unexpected(std::string(keyboard::no_event_text));
    }
    return {};
}

bool Keyboard::permission() const { return backend_->preflight_access(); }

bool Keyboard::request_permission() const { return backend_->request_access(); }

void Keyboard::close() const { backend_->close(); }

void Keyboard::on_access_change(std::function<void(bool granted)> listener) const {
    backend_->on_access_change(std::move(listener));
}

std::shared_ptr<Keyboard> keyboard_for(keyboard::DisplayServer display) {
    return std::make_shared<Keyboard>(keyboard::backend_for(display));
}

namespace keyboard {
namespace {

// For a display that no backend reaches: access is never there.
class NoAccessBackend final : public Backend {
public:
    // send_key therefore ends with permission_text; a direct Keyboard::post ends with
    // no_source_text, since create_source gives null.
    bool preflight_access() override { return false; }
    bool request_access() override { return false; }
    SourceRef create_source(int /*state_id*/) override { return nullptr; }
    EventRef create_key_event(SourceRef /*source*/, std::uint16_t /*key_code*/, bool /*key_down*/) override {
        return nullptr;
    }
    bool post(int /*tap_location*/, EventRef /*event*/) override { return false; }
    void release(SourceRef /*source*/) override {}
    void release_event(EventRef /*event*/) override {}
};

}  // namespace

std::shared_ptr<Backend> backend_for(DisplayServer display) {
    switch (display) {
    case DisplayServer::x11: return x11_backend();
    case DisplayServer::wayland: return portal_backend();
    case DisplayServer::other: break;
    }
    return std::make_shared<NoAccessBackend>();
}

}  // namespace keyboard

}  // namespace companion
