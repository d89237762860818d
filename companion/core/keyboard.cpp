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

}  // namespace

const SlideAction* find_slide_action(std::string_view action) {
    for (const auto& entry : slide_actions) {
        if (entry.action == action) return &entry;
    }
    return nullptr;
}

Keyboard::Keyboard(std::shared_ptr<keyboard::Backend> backend) : backend_(std::move(backend)) {}

std::expected<void, std::string> Keyboard::send_key(std::string_view action) const {
    if (!backend_->preflight_access()) {
        return std::unexpected(std::string(keyboard::permission_text));
    }
    const SlideAction* key = find_slide_action(action);
    if (key == nullptr) {
        return std::unexpected(std::string(keyboard::unknown_command_text));
    }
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
    source.reset();
    if (!event) {
        return std::unexpected(std::string(keyboard::no_event_text));
    }
    // Posting reports nothing: an event that was made counts as posted.
    backend_->post(keyboard::hid_event_tap, event.get());
    return {};
}

bool Keyboard::permission() const { return backend_->preflight_access(); }

bool Keyboard::request_permission() const { return backend_->request_access(); }

std::shared_ptr<Keyboard> platform_keyboard() {
    return std::make_shared<Keyboard>(keyboard::platform_backend());
}

}  // namespace companion
