// A desktop portal for tests: owns org.freedesktop.portal.Desktop on a bus,
// serves the RemoteDesktop interface (and OpenURI and ScreenCast when asked) with the
// Request/Response pattern and Session objects as the desktop's portal does,
// records every call and key, and can be told how the person answers the
// dialog. It runs on a thread and a connection of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace companion::testing {

class TestPortal {
public:
    struct Options {
        bool remote_desktop = true;        // false: a portal without the RemoteDesktop interface
        std::uint32_t version = 1;
        std::uint32_t available_devices = 7;  // keyboard, pointer, touchscreen
        // Start's answer; none: the dialog stays open until answer_start().
        std::optional<std::uint32_t> start_response = 0;
        std::uint32_t granted_devices = 1;  // the devices the person allows
        bool open_uri = false;  // also serves OpenURI, which opens every URI it is given
        // Also serves ScreenCast (the monitor) for remote-desktop sessions;
        // a started session with it hands out `screen_node` and, from
        // OpenPipeWireRemote, a descriptor from `screen_remote` (which the
        // portal closes after handing over a copy), or of /dev/null.
        bool screen_cast = false;
        std::uint32_t screen_node = 42;
        std::function<int()> screen_remote = {};
    };

    // One method call as the portal received it.
    struct Call {
        std::string method;   // "CreateSession", "Request.Close", "Session.Close", …
        std::string path;     // the object called
        std::string sender;   // the caller's unique name
        std::string handle;   // the request handle returned, if any
        GVariant* arguments;  // owned by the portal; valid while it lives
    };

    struct Key {
        std::string method;  // "NotifyKeyboardKeycode" or "NotifyKeyboardKeysym"
        std::int32_t code;
        std::uint32_t state;  // 1 pressed, 0 released
        bool operator==(const Key&) const = default;
    };

    TestPortal(std::string bus_address, Options options);
    ~TestPortal();
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    std::vector<Call> calls() const;
    std::vector<std::string> methods() const;
    std::vector<Key> keys() const;
    // Waits until `method` has been called `count` times; false at the deadline.
    bool wait_for_call(const std::string& method, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The person answers the open dialog with `code` (0 allow, 1 cancel, 2 other).
    void answer_start(std::uint32_t code);
    // The desktop ends the session (its "stop sharing"), emitting Closed.
    void close_sessions();
    // The portal process goes away: its connection closes, its name is released.
    void vanish();
    // While held, keys are taken but not answered (a desktop too busy to
    // answer); letting go answers them all.
    void hold_keys(bool held);

private:
    struct Session {
        std::string sender;
        bool started = false;
        std::uint32_t devices = 0;
        bool screen = false;  // SelectSources was called
    };

    void serve();
    static void on_method(GDBusConnection* connection, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                 const gchar* property, GError**, gpointer data);
    void handle(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation);
    std::string new_request(const std::string& sender, GVariant* options);
    void answer_start_for(const std::string& sender, const std::string& handle, const std::string& session,
                          std::uint32_t code);
    void respond(const std::string& sender, const std::string& handle, std::uint32_t code, GVariant* results);
    void record(const std::string& method, const std::string& path, const std::string& sender,
                const std::string& handle, GVariant* arguments);

    const std::string address_;
    const Options options_;
    GDBusNodeInfo* node_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::string failure_;
    std::vector<Call> calls_;
    std::vector<Key> keys_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, guint> registrations_;  // object path -> registration id
    std::optional<std::pair<std::string, std::string>> open_dialog_;  // sender, handle
    std::string open_dialog_session_;
    unsigned serial_ = 0;
    bool hold_keys_ = false;
    std::vector<GDBusMethodInvocation*> held_keys_;
};

// The sender part of the portal's object paths for a unique name.
std::string portal_path_element(const std::string& unique_name);

}  // namespace companion::testing
