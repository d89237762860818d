/*
 * Plays the desktop's portal on a test's message bus. One thread registers the objects, takes the
 * bus name and runs a GLib loop; calls arrive there, are noted by record() and answered by
 * handle(). A request returns a handle at once and its outcome follows as a Response signal. Tests
 * call in from their own threads to read the notes, answer a dialog or end sessions, so that state
 * is shared under mutex_. record(), new_request() and respond() lock it themselves and must be
 * called without it held.
 */
#include "support/test_portal.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace companion::testing {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* remote_desktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
constexpr const char* open_uri_interface = "org.freedesktop.portal.OpenURI";
constexpr const char* screen_cast_interface = "org.freedesktop.portal.ScreenCast";

// GDBus checks incoming calls against these signatures and turns away a mismatch itself, so
// handle() reads arguments by fixed position and type. A method added here also needs a branch in
// handle(), or it ends up in the keyboard code there.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI">
      <arg type="s" name="parent_window" direction="in"/><arg type="s" name="uri" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

const GDBusInterfaceVTable vtable_of(GDBusInterfaceMethodCallFunc method, GDBusInterfaceGetPropertyFunc property) {
    return GDBusInterfaceVTable{method, property, nullptr, {}};
}

// A missing key and a value of another type both give an empty string. "&s" only lends a pointer
// into `options`, hence the copy.
std::string option_string(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? std::string(value) : std::string();
}

}  // namespace

// An object path element allows neither colon nor dot, so ":1.42" becomes "1_42". Clients that
// work out their handle paths in advance must reach the same text.
std::string portal_path_element(const std::string& unique_name) {
    std::string element = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
    for (char& c : element) {
        if (c == '.') c = '_';
    }
    return element;
}

// Returns only once serve() has reported that the portal owns its name, or throws with the reason,
// so a test can use the portal straight after construction.
TestPortal::TestPortal(std::string bus_address, Options options)
    : address_(std::move(bus_address)), options_(options) {
    node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_ || !failure_.empty(); });
    // The destructor does not run when a constructor throws, so the thread and the node are
    // cleaned up here. Destroying a thread that is still joinable would end the process.
    if (!failure_.empty()) {
        lock.unlock();
        thread_.join();
        g_dbus_node_info_unref(node_);
        throw std::runtime_error(failure_);
    }
}

// The order matters: held keys are answered while the connection object still exists, then the
// loop stops and the thread is joined. Only then can calls_ be walked without the lock.
TestPortal::~TestPortal() {
    hold_keys(false);
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto& call : calls_) g_variant_unref(call.arguments);
    g_dbus_node_info_unref(node_);
}

void TestPortal::serve() {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the registering thread's default at
    // the time. Without this push before the registrations, handle() would not run on this
    // thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (connection_ == nullptr) {
        failure = std::string("portal cannot connect: ") + error->message;
        g_error_free(error);
    } else {
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        static const GDBusInterfaceVTable vtable = vtable_of(&TestPortal::on_method, &TestPortal::on_property);
        // Without RemoteDesktop the object still exists and offers Settings, so a client meets a
        // portal that lacks the interface, not a missing portal.
        const char* interface = options_.remote_desktop ? remote_desktop : "org.freedesktop.portal.Settings";
        registrations_[portal_path] = g_dbus_connection_register_object(
            connection_, portal_path, g_dbus_node_info_lookup_interface(node_, interface), &vtable, this, nullptr,
            nullptr);
        if (options_.screen_cast) {
            // One path carries several interfaces, each with a registration id, so the key needs
            // the interface name too. '#' cannot occur in an object path, which keeps these keys
            // apart from the bare request and session paths.
            registrations_[std::string(portal_path) + "#" + screen_cast_interface] = g_dbus_connection_register_object(
                connection_, portal_path, g_dbus_node_info_lookup_interface(node_, screen_cast_interface), &vtable,
                this, nullptr, nullptr);
        }
        if (options_.open_uri) {
            registrations_[std::string(portal_path) + "#" + open_uri_interface] = g_dbus_connection_register_object(
                connection_, portal_path, g_dbus_node_info_lookup_interface(node_, open_uri_interface), &vtable,
                this, nullptr, nullptr);
        }
        // Asked for after the objects are registered, so a client that sees the name appear finds
        // them in place. The flag declines queueing, so a name already taken shows up as a failure
        // at once.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", portal_name, 4U), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 answer = 0;
        if (owned != nullptr) {
            g_variant_get(owned, "(u)", &answer);
            g_variant_unref(owned);
        }
        // 1 is the bus's answer for a name now owned by this connection. A failed call leaves
        // `answer` at 0 and ends here too.
        if (answer != 1) failure = "portal cannot own its name";
    }
    {
        std::lock_guard lock(mutex_);
        if (failure.empty()) {
            ready_ = true;
        } else {
            failure_ = failure;
        }
    }
    changed_.notify_all();
    if (failure.empty()) g_main_loop_run(loop_);

    // The pointer is null only if connecting failed. After vanish() it still refers to the closed
    // connection, and closing that again just returns an ignored error.
    if (connection_ != nullptr) {
        for (auto& [path, id] : registrations_) g_dbus_connection_unregister_object(connection_, id);
        registrations_.clear();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // Runs what is still queued on the context, without blocking once nothing is left, before the
    // context is given up.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void TestPortal::on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                           const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer data) {
    static_cast<TestPortal*>(data)->handle(sender, path, interface, method, parameters, invocation);
}

// Needs no lock, as options_ is const. The string_view makes == compare text; on two char pointers
// it would compare addresses.
GVariant* TestPortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                  const gchar* property, GError**, gpointer data) {
    const auto* portal = static_cast<TestPortal*>(data);
    if (std::string_view(interface) == remote_desktop && std::string_view(property) == "AvailableDeviceTypes") {
        return g_variant_new_uint32(portal->options_.available_devices);
    }
    if (std::string_view(interface) == screen_cast_interface && std::string_view(property) == "AvailableSourceTypes") {
        return g_variant_new_uint32(1);  // monitors
    }
    if (std::string_view(interface) == remote_desktop) return g_variant_new_uint32(portal->options_.version);
    return g_variant_new_uint32(1);
}

// handle() calls this before it replies, in every branch, so a caller that has its answer finds
// the call listed. The arguments get their own reference to outlive the invocation; the destructor
// drops it.
void TestPortal::record(const std::string& method, const std::string& path, const std::string& sender,
                        const std::string& handle, GVariant* arguments) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({method, path, sender, handle, g_variant_ref_sink(arguments)});
    }
    changed_.notify_all();
}

// Registers the Request object and returns its path. The client's own token makes the path
// predictable, so it can subscribe to Response before calling: ":1.42" with token "abc" ends in
// "/request/1_42/abc". Without a token they run t1, t2 and so on. Must run on the serving thread,
// because the registration binds the object to the calling thread's context and serial_ is not
// locked.
std::string TestPortal::new_request(const std::string& sender, GVariant* options) {
    std::string token = option_string(options, "handle_token");
    if (token.empty()) token = "t" + std::to_string(++serial_);
    const std::string handle = std::string(portal_path) + "/request/" + portal_path_element(sender) + "/" + token;
    static const GDBusInterfaceVTable vtable = vtable_of(&TestPortal::on_method, nullptr);
    const guint id = g_dbus_connection_register_object(
        connection_, handle.c_str(), g_dbus_node_info_lookup_interface(node_, request_interface), &vtable, this,
        nullptr, nullptr);
    std::lock_guard lock(mutex_);
    registrations_[handle] = id;
    return handle;
}

// Sends the outcome to the caller alone, consuming a floating `results`, then retires the request.
// One already closed is gone from the map and is not unregistered again.
void TestPortal::respond(const std::string& sender, const std::string& handle, std::uint32_t code,
                         GVariant* results) {
    g_dbus_connection_emit_signal(connection_, sender.c_str(), handle.c_str(), request_interface, "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
    std::lock_guard lock(mutex_);
    if (auto found = registrations_.find(handle); found != registrations_.end()) {
        g_dbus_connection_unregister_object(connection_, found->second);
        registrations_.erase(found);
    }
}

// Sorts by interface first, then by method. Each branch answers the invocation once or parks it in
// held_keys_. Where there is a request, the reply with its handle precedes the Response sent from
// here.
void TestPortal::handle(const gchar* sender_name, const gchar* path_name, const gchar* interface_name,
                        const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string sender = sender_name;
    const std::string path = path_name;
    const std::string interface = interface_name;
    const std::string method = method_name;
    auto refuse = [&](const char* text) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotAllowed", text);
    };
    auto empty_results = [] { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); };

    // One branch serves both kinds of object, because erasing a path that is not a session does
    // nothing. Dropping the open dialog turns a later answer_start() into a no-op. record() locks
    // the mutex itself, so it comes before the lock.
    if (interface == request_interface || interface == session_interface) {
        record(interface == request_interface ? "Request.Close" : "Session.Close", path, sender, {}, parameters);
        std::lock_guard lock(mutex_);
        if (open_dialog_ && open_dialog_->second == path) open_dialog_.reset();
        sessions_.erase(path);
        if (auto found = registrations_.find(path); found != registrations_.end()) {
            g_dbus_connection_unregister_object(connection_, found->second);
            registrations_.erase(found);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }

    if (interface == open_uri_interface) {
        GVariant* options = g_variant_get_child_value(parameters, 2);
        const std::string handle = new_request(sender, options);
        g_variant_unref(options);
        record(method, path, sender, handle, parameters);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        respond(sender, handle, 0, empty_results());
        return;
    }

    if (method == "CreateSession") {
        GVariant* options = g_variant_get_child_value(parameters, 0);
        const std::string session_token = option_string(options, "session_handle_token");
        const std::string handle = new_request(sender, options);
        g_variant_unref(options);
        record(method, path, sender, handle, parameters);
        if (session_token.empty()) {
            refuse("no session token");
            return;
        }
        const std::string session =
            std::string(portal_path) + "/session/" + portal_path_element(sender) + "/" + session_token;
        static const GDBusInterfaceVTable vtable = vtable_of(&TestPortal::on_method, &TestPortal::on_property);
        // The session is registered and in the map before the reply goes out, so the client can
        // use its handle as soon as it learns of it.
        const guint id = g_dbus_connection_register_object(
            connection_, session.c_str(), g_dbus_node_info_lookup_interface(node_, session_interface), &vtable,
            this, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            registrations_[session] = id;
            sessions_[session] = Session{sender};
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        // As the desktop's portal does, the session handle comes as a string.
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        respond(sender, handle, 0, g_variant_builder_end(&results));
        return;
    }

    // Every other method names a session, which must be the caller's.
    const gchar* session_path = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session_path);
    const std::string session = session_path;
    // An unknown session leaves the defaults, whose empty sender matches no caller, so the one
    // comparison below refuses unknown sessions and other clients' alike. This is a copy: changes
    // have to go to sessions_.
    Session state;
    {
        std::lock_guard lock(mutex_);
        if (auto found = sessions_.find(session); found != sessions_.end()) state = found->second;
    }
    if (state.sender != sender) {
        record(method, path, sender, {}, parameters);
        refuse("no such session");
        return;
    }

    if (method == "OpenPipeWireRemote") {
        record(method, path, sender, {}, parameters);
        if (!state.started || !state.screen) {
            refuse("the session shares no screen");
            return;
        }
        GUnixFDList* fds = g_unix_fd_list_new();
        const int fd = options_.screen_remote ? options_.screen_remote() : open("/dev/null", O_RDWR | O_CLOEXEC);
        // The list keeps a duplicate, so the original is closed here. The reply carries the index
        // within the list, not the descriptor's number.
        const gint index = g_unix_fd_list_append(fds, fd, nullptr);
        close(fd);
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
        g_object_unref(fds);
        return;
    }

    // Only marks the session. answer_start_for() reads the mark when Start is answered and adds
    // the streams then, so a mark set later comes too late for them.
    if (method == "SelectSources") {
        {
            std::lock_guard lock(mutex_);
            sessions_[session].screen = true;
        }
        GVariant* options = g_variant_get_child_value(parameters, 1);
        const std::string handle = new_request(sender, options);
        g_variant_unref(options);
        record(method, path, sender, handle, parameters);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        respond(sender, handle, 0, empty_results());
        return;
    }

    if (method == "SelectDevices" || method == "Start") {
        GVariant* options = g_variant_get_child_value(parameters, method == "Start" ? 2 : 1);
        const std::string handle = new_request(sender, options);
        g_variant_unref(options);
        const bool dialog_stays_open = method == "Start" && !options_.start_response;
        // Noted before record() wakes a waiting test: one that waits for "Start" and then calls
        // answer_start() must find the dialog.
        if (dialog_stays_open) {
            std::lock_guard lock(mutex_);
            open_dialog_ = {sender, handle};
            open_dialog_session_ = session;
        }
        record(method, path, sender, handle, parameters);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        if (method == "SelectDevices") {
            respond(sender, handle, 0, empty_results());
        } else if (!dialog_stays_open) {
            answer_start_for(sender, handle, session, *options_.start_response);
        }
        return;
    }

    // NotifyKeyboardKeycode, NotifyKeyboardKeysym. The key is noted before
    // the call, so that a test that waits for the call finds its key.
    if (!state.started || !(state.devices & 1U)) {
        record(method, path, sender, {}, parameters);
        refuse("the session has no keyboard");
        return;
    }
    std::int32_t code = 0;
    std::uint32_t pressed = 0;
    g_variant_get_child(parameters, 2, "i", &code);
    g_variant_get_child(parameters, 3, "u", &pressed);
    {
        std::lock_guard lock(mutex_);
        keys_.push_back({method, code, pressed});
        // A held key counts as received; only its answer is put off. Clearing the pointer keeps
        // the last line from answering it as well.
        if (hold_keys_) {
            held_keys_.push_back(invocation);
            invocation = nullptr;
        }
    }
    record(method, path, sender, {}, parameters);
    if (invocation != nullptr) g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Flag and list change under one lock, so no key can join the list after it was emptied and stay
// unanswered. The answers go out in order of arrival, after the lock is released.
void TestPortal::hold_keys(bool held) {
    std::vector<GDBusMethodInvocation*> answering;
    {
        std::lock_guard lock(mutex_);
        hold_keys_ = held;
        if (!held) answering.swap(held_keys_);
    }
    for (auto* invocation : answering) g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Runs on the serving thread from handle(), or on a test's thread from answer_start(). Code 0
// marks the session started before the Response goes out, so a key sent right after it is
// accepted. Another code changes nothing and sends empty results.
void TestPortal::answer_start_for(const std::string& sender, const std::string& handle, const std::string& session,
                                  std::uint32_t code) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (code == 0) {
        // This lock has to end with the block, since respond() takes the same mutex.
        std::lock_guard lock(mutex_);
        bool screen = false;
        if (auto found = sessions_.find(session); found != sessions_.end()) {
            found->second.started = true;
            found->second.devices = options_.granted_devices;
            screen = found->second.screen;
        }
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(options_.granted_devices));
        if (screen) {
            GVariantBuilder streams;
            g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
            // With screen_node 42 the list is [(42, {})]: one stream without properties.
            g_variant_builder_add(&streams, "(u@a{sv})", options_.screen_node,
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        }
    }
    respond(sender, handle, code, g_variant_builder_end(&results));
}

// Takes the dialog out under the lock, so it is answered at most once. With none open, or after
// its request was closed, nothing happens.
void TestPortal::answer_start(std::uint32_t code) {
    std::optional<std::pair<std::string, std::string>> dialog;
    std::string session;
    {
        std::lock_guard lock(mutex_);
        dialog = std::exchange(open_dialog_, std::nullopt);
        session = open_dialog_session_;
    }
    if (dialog) answer_start_for(dialog->first, dialog->second, session, code);
}

// The map is emptied first, so a client that has heard Closed gets "no such session" for further
// calls on it. The Session objects stay registered until closed or until teardown.
void TestPortal::close_sessions() {
    std::map<std::string, Session> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(sessions_);
    }
    for (const auto& [path, session] : closing) {
        g_dbus_connection_emit_signal(connection_, session.sender.c_str(), path.c_str(), session_interface, "Closed",
                                      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                      nullptr);
    }
}

// The bus releases the name when the connection closes. The loop and connection_ are left alone,
// because serve() still needs both for its teardown.
void TestPortal::vanish() { g_dbus_connection_close_sync(connection_, nullptr, nullptr); }

std::vector<TestPortal::Call> TestPortal::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> TestPortal::methods() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.method);
    return names;
}

std::vector<TestPortal::Key> TestPortal::keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

// Counts from the portal's start, refused calls included, not from the moment of waiting. After
// one "Start" has been seen, waiting for the next takes a count of 2.
bool TestPortal::wait_for_call(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& call : calls_) seen += call.method == method ? 1 : 0;
        return seen >= count;
    });
}

}  // namespace companion::testing
