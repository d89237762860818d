// Key events on Wayland, through the desktop's remote-desktop portal on the
// session bus. "Access" is a started portal session with a keyboard; asking
// for it opens the desktop's own consent dialog, and the answer arrives later.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/keyboard_backend.hpp"

namespace companion::keyboard {

// The presenter's monitor as the portal shares it: a connection to the
// desktop's PipeWire (a file descriptor, owned) and the stream's node on it.
class ScreenStream {
public:
    ScreenStream(int fd, std::uint32_t node) : fd_(fd), node_(node) {}
    ScreenStream(ScreenStream&& other) noexcept;
    ScreenStream& operator=(ScreenStream&& other) noexcept;
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;
    ~ScreenStream();

    int fd() const { return fd_; }
    std::uint32_t node() const { return node_; }
    // The descriptor, now owned by the caller.
    int release_fd();

private:
    int fd_ = -1;
    std::uint32_t node_ = 0;
};

class PortalBackend : public Backend {
public:
    enum class Access {
        none,     // no session: never asked, refused, failed or ended
        asking,   // a request is under way (the dialog may be open)
        granted,  // a started session with a keyboard
    };

    virtual Access access() const = 0;
    // Waits until access is `wanted`; false at the deadline.
    virtual bool wait_for(Access wanted, std::chrono::milliseconds timeout) const = 0;

    // Asks for the screen: one session with the monitor and the keyboard, so
    // that one answer of the presenter covers both. Once it has started, key
    // events go through it and the keyboard-only session before it is
    // closed; refused, the session before it stays. A session that already
    // shares the screen is reused without asking. `done` is called once, on
    // the backend's thread, with the stream or why there is none (also when
    // the backend closes first).
    using ScreenDone = std::function<void(std::expected<ScreenStream, std::string>)>;
    virtual void share_screen(ScreenDone done) = 0;
};

// The portal backend on the message bus at `bus_address`; on the session
// bus when it is empty.
std::shared_ptr<PortalBackend> portal_backend_on(std::string bus_address);

}  // namespace companion::keyboard
