// Key events through org.freedesktop.portal.RemoteDesktop.
//
// Asking for access runs the portal's conversation on a thread of the
// backend's own, with its own main context, so that it neither blocks the
// caller (the desktop's dialog waits for the person) nor depends on anyone
// running the application's main loop: CreateSession, SelectDevices with the
// keyboard, Start. Each answer comes as the Response signal of a Request
// object whose path the handle token fixes in advance, so the signal is
// subscribed before the call is made. The same thread then watches the
// session until it ends: closed by the desktop, the portal gone, the bus
// connection lost, or the backend closed. Key events are method calls made
// on the caller's thread; each returns after the portal has taken it, so a
// key-down is through before its key-up is sent.
//
// Sharing the screen asks for a second session on the same connection and
// thread, with the monitor (ScreenCast.SelectSources) and the keyboard, so
// that one answer covers both; once it has started, keys go through it and
// the first session is closed.
//
// The backend keeps no token and writes nothing: the desktop is asked to
// keep the grant only while the process runs.
#include "core/keyboard_portal.hpp"

#include "core/glib_handles.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace companion::keyboard {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* remote_desktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* screen_cast = "org.freedesktop.portal.ScreenCast";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";

// The portal's methods answer at once; the person's decision comes through
// Response, which is awaited without a deadline while the dialog is open.
// The first call may have to start the portal service (and its desktop's
// backend) first.
constexpr int call_timeout_ms = 5000;
constexpr int start_timeout_ms = 25000;
constexpr int key_timeout_ms = 1000;

constexpr guint32 keyboard_device = 1;
constexpr guint32 monitor_source = 1;
// The key that settles a new virtual keyboard: a modifier on its own.
constexpr std::int32_t settle_code = KEY_LEFTSHIFT;
constexpr guint32 persist_while_running = 1;
// persist_mode came with version 2 of the interface.
constexpr guint32 persist_mode_version = 2;

enum Response : guint32 { success = 0, cancelled = 1, ended = 2 };

using glib::Connection;
using glib::Context;
using glib::Error;
using glib::Variant;

// Linux input codes of the keys that the standard virtual key codes name:
// key positions, as the virtual codes are, whatever the layout.
std::optional<std::int32_t> evdev_code(std::uint16_t key_code) {
    switch (key_code) {
    case 124: return KEY_RIGHT;
    case 123: return KEY_LEFT;
    case 115: return KEY_HOME;
    case 119: return KEY_END;
    case 11: return KEY_B;
    default: return std::nullopt;
    }
}

// The sender part of request and session paths: the unique name without
// its ':' and with '_' for every '.'.
std::string path_element(const char* unique_name) {
    std::string element(unique_name[0] == ':' ? unique_name + 1 : unique_name);
    for (char& c : element) {
        if (c == '.') c = '_';
    }
    return element;
}

std::string next_token() {
    static std::atomic<unsigned> serial{0};
    return "rizavera_vozirar_" + std::to_string(serial.fetch_add(1) + 1);
}

// Only the first call of a conversation may start the portal service: a
// call to a portal that has gone must not start a new one.
Variant call(GDBusConnection* connection, const char* path, const char* interface, const char* method,
             GVariant* parameters, const GVariantType* reply_type, int timeout_ms = call_timeout_ms,
             GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START, bool* timed_out = nullptr) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, portal_name, path, interface, method, parameters,
                                                  reply_type, flags, timeout_ms, nullptr, &raw);
    Error error(raw);
    if (timed_out != nullptr) *timed_out = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    return Variant(reply);
}

// One subscription on the connection, undone when it goes out of scope.
class Subscription {
public:
    Subscription() = default;
    Subscription(GDBusConnection* connection, const char* sender, const char* interface, const char* member,
                 const char* path, const char* arg0, GDBusSignalCallback callback, gpointer data)
        : connection_(connection),
          id_(g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, arg0,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, std::exchange(id_, 0));
    }

private:
    GDBusConnection* connection_ = nullptr;
    guint id_ = 0;
};

// One portal request: the Response awaited on the request's path.
struct Pending {
    bool answered = false;
    guint32 code = Response::ended;
    Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &pending->code, &results);
    pending->results.reset(results);
    pending->answered = true;
}

// Why the conversation stops, set by signals on the thread's own context.
struct Watch {
    bool portal_gone = false;
};

// One portal session of ours: its path once created, whether the desktop
// closed it, and the node of its screen stream when it shares the screen.
// Its Closed subscription points into it: it does not move.
struct Held {
    std::string path;
    std::optional<Subscription> closed_signal;
    bool closed = false;
    std::optional<guint32> node;
};

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (new_owner[0] == '\0') static_cast<Watch*>(data)->portal_gone = true;
}

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
    *static_cast<bool*>(data) = true;
}

void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<Watch*>(data)->portal_gone = true;
}

struct Source {};

struct Event {
    std::int32_t code;
    bool key_down;
};

class Portal final : public PortalBackend {
public:
    explicit Portal(std::string bus_address) : bus_address_(std::move(bus_address)) {}
    ~Portal() override { close(); }

    Access access() const override {
        std::lock_guard lock(mutex_);
        return access_;
    }

    bool wait_for(Access wanted, std::chrono::milliseconds timeout) const override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return access_ == wanted; });
    }

    bool preflight_access() override { return access() == Access::granted; }

    bool request_access() override {
        std::lock_guard threads(thread_mutex_);
        {
            std::lock_guard lock(mutex_);
            if (access_ != Access::none) return access_ == Access::granted;
            access_ = Access::asking;
            stop_ = false;
        }
        // The previous conversation has ended (access went back to none as
        // its last step); collect its thread before starting the next.
        if (flow_.joinable()) flow_.join();
        flow_ = std::thread([this] { converse(); });
        return false;
    }

    SourceRef create_source(int /*state_id*/) override {
        if (!preflight_access()) return nullptr;
        return new Source{};
    }

    EventRef create_key_event(SourceRef source, std::uint16_t key_code, bool key_down) override {
        const auto code = evdev_code(key_code);
        if (source == nullptr || !code) return nullptr;
        return new Event{*code, key_down};
    }

    bool post(int /*tap_location*/, EventRef event) override {
        const auto* key = static_cast<const Event*>(event);
        Connection connection;
        std::string session;
        {
            std::lock_guard lock(mutex_);
            if (key == nullptr || access_ != Access::granted || !connection_) return false;
            connection.reset(static_cast<GDBusConnection*>(g_object_ref(connection_.get())));
            session = session_;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        bool timed_out = false;
        const Variant reply = call(connection.get(), portal_path, remote_desktop, "NotifyKeyboardKeycode",
                                   g_variant_new("(oa{sv}iu)", session.c_str(), &options, key->code,
                                                 key->key_down ? 1U : 0U),
                                   nullptr, key_timeout_ms, G_DBUS_CALL_FLAGS_NO_AUTO_START, &timed_out);
        if (reply) return true;
        if (!timed_out) {
            // Refused: the portal no longer takes our keys, and the session
            // is over for us (unless it was just replaced by one that shares
            // the screen, and this key went to the one being closed).
            end_session(session);
        } else if (key->key_down) {
            // A slow answer fails the stroke but keeps the grant. The press
            // may still reach the desktop: its release follows it on the same
            // connection, so that no key is left held down (and repeating).
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_dbus_connection_call(connection.get(), portal_name, portal_path, remote_desktop, "NotifyKeyboardKeycode",
                                   g_variant_new("(oa{sv}iu)", session.c_str(), &options, key->code, 0U), nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, key_timeout_ms, nullptr, nullptr, nullptr);
        }
        return false;
    }

    void release(SourceRef source) override { delete static_cast<const Source*>(source); }
    void release_event(EventRef event) override { delete static_cast<const Event*>(event); }

    void on_access_change(std::function<void(bool granted)> listener) override {
        std::lock_guard lock(listener_mutex_);
        listener_ = std::move(listener);
    }

    void close() override {
        // Nobody is told about a session that ends with the application.
        on_access_change({});
        std::lock_guard threads(thread_mutex_);
        end_session();
        if (flow_.joinable()) flow_.join();
    }

    void share_screen(ScreenDone done) override {
        std::lock_guard threads(thread_mutex_);
        {
            std::lock_guard lock(mutex_);
            screen_wanted_.push_back(std::move(done));
            if (access_ != Access::none) {
                // The conversation under way takes it up once it holds a session.
                if (context_) g_main_context_wakeup(context_);
                return;
            }
            access_ = Access::asking;
            stop_ = false;
        }
        if (flow_.joinable()) flow_.join();
        flow_ = std::thread([this] { converse(); });
    }

private:
    // Called on the conversation's thread, with no other lock held.
    void tell(bool granted) {
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_(granted);
    }

    // Asks the conversation's thread to close the session (or the pending
    // request) and end; with `only`, only while that is the session in use.
    void end_session(const std::optional<std::string>& only = std::nullopt) {
        std::lock_guard lock(mutex_);
        if (only && *only != session_) return;
        stop_ = true;
        if (context_) g_main_context_wakeup(context_);
    }

    std::vector<ScreenDone> take_screen_requests() {
        std::lock_guard lock(mutex_);
        return std::exchange(screen_wanted_, {});
    }

    // The first of `requests` gets `result`, any other one a refusal.
    static void answer(std::vector<ScreenDone> requests, std::expected<ScreenStream, std::string> result) {
        for (auto& done : requests) {
            done(std::move(result));
            result = std::unexpected("The screen was asked for twice at once");
        }
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    Connection connect() const {
        GError* raw = nullptr;
        std::string address = bus_address_;
        if (address.empty()) {
            gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
            Error error(raw);
            if (session_address == nullptr) return {};
            address = session_address;
            g_free(session_address);
        }
        raw = nullptr;
        Connection connection(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw));
        Error error(raw);
        return connection;
    }

    // Runs the context until the request at `handle` answers, the portal
    // goes or the backend closes; an unanswered request is withdrawn.
    bool await(GMainContext* context, GDBusConnection* connection, const std::string& handle, Pending& pending,
               const Watch& watch) {
        while (!pending.answered && !watch.portal_gone && !stopping()) {
            g_main_context_iteration(context, TRUE);
        }
        if (!pending.answered && !watch.portal_gone) {
            call(connection, handle.c_str(), request_interface, "Close", nullptr, nullptr);
        }
        return pending.answered && pending.code == Response::success;
    }

    // One request: subscribes to the Response at the path its token gives,
    // makes the call with the token in `options`, and awaits the answer.
    bool request(GMainContext* context, GDBusConnection* connection, const std::string& sender,
                 const char* interface, const char* method, const std::optional<std::string>& session,
                 GVariantBuilder* options, bool with_parent, Pending& pending, const Watch& watch) {
        const std::string token = next_token();
        std::string handle = std::string(portal_path) + "/request/" + sender + "/" + token;
        auto subscription = std::make_unique<Subscription>(connection, portal_name, request_interface, "Response",
                                                           handle.c_str(), nullptr, on_response, &pending);
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        GVariant* parameters = nullptr;
        if (!session) {
            parameters = g_variant_new("(a{sv})", options);
        } else if (with_parent) {
            parameters = g_variant_new("(osa{sv})", session->c_str(), "", options);
        } else {
            parameters = g_variant_new("(oa{sv})", session->c_str(), options);
        }
        const Variant reply = call(connection, portal_path, interface, method, parameters, G_VARIANT_TYPE("(o)"));
        if (!reply) return false;
        const gchar* returned = nullptr;
        g_variant_get(reply.get(), "(&o)", &returned);
        if (handle != returned) {
            // A portal that ignores the token answers on the path it returned.
            handle = returned;
            subscription = std::make_unique<Subscription>(connection, portal_name, request_interface, "Response",
                                                          handle.c_str(), nullptr, on_response, &pending);
        }
        return await(context, connection, handle, pending, watch);
    }

    // Whether the portal has `interface` with `property` holding all of `bits`;
    // the interface's version in `version`.
    static bool offers(GDBusConnection* connection, const char* interface, const char* property, guint32 bits,
                       guint32* version = nullptr) {
        const Variant properties =
            call(connection, portal_path, "org.freedesktop.DBus.Properties", "GetAll",
                 g_variant_new("(s)", interface), G_VARIANT_TYPE("(a{sv})"), start_timeout_ms,
                 G_DBUS_CALL_FLAGS_NONE);
        if (!properties) return false;  // no portal, or one without the interface
        Variant all(g_variant_get_child_value(properties.get(), 0));
        guint32 available = 0;
        if (!g_variant_lookup(all.get(), property, "u", &available) || (available & bits) != bits) return false;
        if (version != nullptr) g_variant_lookup(all.get(), "version", "u", version);
        return true;
    }

    // CreateSession, SelectDevices, (with the screen: ScreenCast's
    // SelectSources,) Start. True once `held` is started with a keyboard
    // (and a screen stream); otherwise `why` says what failed, and `held`
    // has the path of a session to close, if one was created.
    bool start_session(GMainContext* context, GDBusConnection* connection, Watch& watch, Held& held,
                       bool with_screen, std::string& why) {
        why = "The desktop offers no keyboard through its portal";
        guint32 version = 0;
        if (!offers(connection, remote_desktop, "AvailableDeviceTypes", keyboard_device, &version)) return false;
        if (with_screen && !offers(connection, screen_cast, "AvailableSourceTypes", monitor_source)) {
            why = "The desktop's portal cannot share the screen";
            return false;
        }
        why = with_screen ? "The screen was not shared" : "The keyboard was not allowed";

        const std::string sender = path_element(g_dbus_connection_get_unique_name(connection));
        const std::string session_token = next_token();
        const std::string expected_session = std::string(portal_path) + "/session/" + sender + "/" + session_token;
        // Subscribed before the session exists, so a close at once is not missed.
        held.closed_signal.emplace(connection, portal_name, session_interface, "Closed", expected_session.c_str(),
                                   nullptr, on_session_closed, &held.closed);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        Pending create;
        if (!request(context, connection, sender, remote_desktop, "CreateSession", std::nullopt, &options, false,
                     create, watch)) {
            return false;
        }
        // Documented as an object path; some portals send it as a string.
        const gchar* session_path = nullptr;
        if (!g_variant_lookup(create.results.get(), "session_handle", "&o", &session_path) &&
            !g_variant_lookup(create.results.get(), "session_handle", "&s", &session_path)) {
            return false;
        }
        if (!g_variant_is_object_path(session_path)) return false;
        held.path = session_path;
        if (held.path != expected_session) {
            held.closed_signal.emplace(connection, portal_name, session_interface, "Closed", held.path.c_str(),
                                       nullptr, on_session_closed, &held.closed);
        }

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(keyboard_device));
        if (version >= persist_mode_version) {
            g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persist_while_running));
        }
        Pending select;
        if (!request(context, connection, sender, remote_desktop, "SelectDevices", held.path, &options, false, select,
                     watch)) {
            return false;
        }

        if (with_screen) {
            // The whole monitor: on Wayland no program may learn which window
            // is in front, so what the audience sees is the monitor itself.
            // No persist_mode here: the portal refuses it for a session that
            // carries input (that one is set with the devices).
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(monitor_source));
            g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            Pending sources;
            if (!request(context, connection, sender, screen_cast, "SelectSources", held.path, &options, false,
                         sources, watch)) {
                return false;
            }
        }

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        Pending start;
        if (!request(context, connection, sender, remote_desktop, "Start", held.path, &options, true, start, watch)) {
            return false;
        }
        guint32 granted = 0;
        if (!g_variant_lookup(start.results.get(), "devices", "u", &granted) || !(granted & keyboard_device)) {
            return false;
        }
        if (with_screen) {
            Variant streams(g_variant_lookup_value(start.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
            if (!streams || g_variant_n_children(streams.get()) == 0) return false;
            guint32 node = 0;
            g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, nullptr);
            held.node = node;
        }
        return !held.closed && !watch.portal_gone;
    }

    // A new connection to the desktop's PipeWire for the screen of `held`.
    static std::expected<ScreenStream, std::string> open_remote(GDBusConnection* connection, const Held& held) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        GUnixFDList* raw_fds = nullptr;
        GError* raw = nullptr;
        Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection, portal_name, portal_path, screen_cast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", held.path.c_str(), &options), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &raw_fds, nullptr, &raw));
        Error error(raw);
        std::unique_ptr<GUnixFDList, glib::GObjectUnref> fds(raw_fds);
        if (!reply || !fds) return std::unexpected("The desktop did not hand over its screen stream");
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        raw = nullptr;
        const int fd = g_unix_fd_list_get(fds.get(), index, &raw);  // a duplicate, ours
        Error get_error(raw);
        if (fd < 0) return std::unexpected("The desktop did not hand over its screen stream");
        return ScreenStream(fd, *held.node);
    }

    void close_session(GDBusConnection* connection, const Held& held, const Watch& watch) {
        if (!held.path.empty() && !watch.portal_gone && !held.closed) {
            call(connection, held.path.c_str(), session_interface, "Close", nullptr, nullptr);
        }
    }

    // Answers `requests` for the screen while `current` is the session in
    // use: with its own stream when it shares the screen, otherwise through a
    // new session with the screen and the keyboard, which then replaces it.
    // The session in use afterwards.
    std::unique_ptr<Held> share(GMainContext* context, GDBusConnection* connection, Watch& watch,
                                std::unique_ptr<Held> current, std::vector<ScreenDone> requests) {
        if (current->node) {
            answer(std::move(requests), open_remote(connection, *current));
            return current;
        }
        auto next = std::make_unique<Held>();
        std::string why;
        bool started = start_session(context, connection, watch, *next, true, why);
        std::expected<ScreenStream, std::string> stream = std::unexpected(why);
        if (started) {
            stream = open_remote(connection, *next);
            started = stream.has_value();
        }
        if (!started) {
            close_session(connection, *next, watch);
            answer(std::move(requests), std::move(stream));
            return current;
        }
        // The new session's keyboard is new to the desktop too.
        settle(connection, next->path);
        {
            std::lock_guard lock(mutex_);
            session_ = next->path;
        }
        close_session(connection, *current, watch);
        answer(std::move(requests), std::move(stream));
        return next;
    }

    // The first key event of the desktop's new virtual keyboard may go with
    // the announcement of its keymap to the focused window and be dropped
    // there (reported with GNOME's compositor and XWayland; a headless mutter
    // 43 without XWayland delivers it): the presenter's first "next" would
    // do nothing. A bare Shift, pressed and released before the grant is
    // published, takes that place; it has no effect of its own. A failed
    // press is still followed by its release.
    static void settle(GDBusConnection* connection, const std::string& session) {
        for (const guint32 state : {1U, 0U}) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            call(connection, portal_path, remote_desktop, "NotifyKeyboardKeycode",
                 g_variant_new("(oa{sv}iu)", session.c_str(), &options, settle_code, state), nullptr, key_timeout_ms);
        }
    }

    // The conversation's thread: asks for a session (with the screen when
    // that was asked for first), holds it while it lasts, answers requests
    // for the screen, closes it, and sets access back to none as its last
    // step.
    void converse() {
        Context context(g_main_context_new());
        g_main_context_push_thread_default(context.get());
        {
            std::lock_guard lock(mutex_);
            context_ = context.get();
        }
        Watch watch;
        Connection connection = connect();
        if (connection) {
            g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
            const gulong closed_handler =
                g_signal_connect(connection.get(), "closed", G_CALLBACK(on_connection_closed), &watch);
            Subscription owner(connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                               "/org/freedesktop/DBus", portal_name, on_owner_changed, &watch);
            auto current = std::make_unique<Held>();
            std::vector<ScreenDone> first = take_screen_requests();
            std::string why;
            if (start_session(context.get(), connection.get(), watch, *current, !first.empty(), why)) {
                if (!first.empty()) answer(std::move(first), open_remote(connection.get(), *current));
                settle(connection.get(), current->path);
                bool granted = false;
                {
                    std::lock_guard lock(mutex_);
                    connection_.reset(static_cast<GDBusConnection*>(g_object_ref(connection.get())));
                    session_ = current->path;
                    if (!stop_) access_ = Access::granted;
                    granted = access_ == Access::granted;
                }
                changed_.notify_all();
                if (granted) tell(true);
                while (!watch.portal_gone && !current->closed && !stopping()) {
                    if (auto requests = take_screen_requests(); !requests.empty()) {
                        current = share(context.get(), connection.get(), watch, std::move(current),
                                        std::move(requests));
                        continue;
                    }
                    g_main_context_iteration(context.get(), TRUE);
                }
                std::lock_guard lock(mutex_);
                if (access_ == Access::granted) access_ = Access::asking;  // no new strokes while it closes
            } else if (!first.empty()) {
                answer(std::move(first), std::unexpected(why));
            }
            close_session(connection.get(), *current, watch);
            current.reset();
            owner.reset();
            g_signal_handler_disconnect(connection.get(), closed_handler);
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        }
        Connection held;
        {
            std::lock_guard lock(mutex_);
            held = std::move(connection_);
            session_.clear();
            context_ = nullptr;
        }
        held.reset();
        connection.reset();
        // Signals queued for this context hold references to it; drain them
        // before it goes.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context.get());
        context.reset();
        std::vector<ScreenDone> unanswered;
        {
            std::lock_guard lock(mutex_);
            access_ = Access::none;
            unanswered = std::exchange(screen_wanted_, {});
        }
        changed_.notify_all();
        answer(std::move(unanswered), std::unexpected("The desktop's portal session has ended"));
        tell(false);
    }

    const std::string bus_address_;
    std::mutex thread_mutex_;  // request_access and close: one conversation thread at a time
    std::thread flow_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Access access_ = Access::none;
    bool stop_ = false;
    GMainContext* context_ = nullptr;  // the conversation's, to wake it
    Connection connection_;            // while a session is started
    std::string session_;
    std::vector<ScreenDone> screen_wanted_;  // requests for the screen, not yet taken up
    std::mutex listener_mutex_;  // held while the listener runs, so close() waits for a call under way
    std::function<void(bool)> listener_;
};

}  // namespace

ScreenStream::ScreenStream(ScreenStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), node_(other.node_) {}

ScreenStream& ScreenStream::operator=(ScreenStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        node_ = other.node_;
    }
    return *this;
}

ScreenStream::~ScreenStream() {
    if (fd_ >= 0) ::close(fd_);
}

int ScreenStream::release_fd() { return std::exchange(fd_, -1); }

std::shared_ptr<PortalBackend> portal_backend_on(std::string bus_address) {
    return std::make_shared<Portal>(std::move(bus_address));
}

std::shared_ptr<Backend> portal_backend() { return portal_backend_on({}); }

}  // namespace companion::keyboard
