// Notifications through org.freedesktop.Notifications.
//
// Everything that touches the bus runs on a thread of the object's own, with
// its own main context: the callers (the share's worker) only hand it tasks.
// The signals are subscribed once, before any notification is sent, and only
// from the owner of the service's name, so that another program on the bus
// cannot answer for the presenter. Notify is a blocking call on that thread:
// a signal that comes before its reply is read waits in the context until
// the notification's id is known.
#include "core/consent_notification.hpp"

#include "core/glib_handles.hpp"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

namespace companion::slides {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* application_name = "Redivivi Vavezev";
constexpr const char* application_icon = "rizavera-vozirar";
constexpr const char* desktop_entry = "org.redivivi.vavezev";
constexpr int call_timeout_ms = 5000;

constexpr const char* allow_action = "allow";
constexpr const char* deny_action = "deny";
constexpr const char* stop_action = "stop";

// The type is guchar because the urgency hint travels as a D-Bus byte.
enum Urgency : guchar { normal = 1, critical = 2 };

using glib::Connection;
using glib::Context;
using glib::Error;
using glib::Loop;
using glib::Variant;

// A source attached to a context, destroyed with this.
struct SourceDestroy {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using Source = std::unique_ptr<GSource, SourceDestroy>;

// Opens a connection to the given bus, or to the session bus when the address is empty. An empty
// handle means failure, and notify() and close() check for it.
Connection connect(const std::string& bus_address) {
    std::string address = bus_address;
    GError* raw = nullptr;
    if (address.empty()) {
        gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        Error error(raw);
        if (session_address == nullptr) return {};
        address = session_address;
        g_free(session_address);
    }
    raw = nullptr;
    // This is a private connection, not the shared one of g_bus_get, so run() can close it without
    // cutting off other users in the process. The message bus flag makes GLib register with the
    // bus, which gives the connection its unique name.
    Connection connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    Error error(raw);
    // Losing the bus must not end the whole application.
    if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

std::string quoted(std::string_view words) { return "\"" + std::string(words) + "\""; }

}  // namespace

std::string question_text(std::string_view words) {
    return "Phone " + quoted(words) + " asks to see your slide show";
}

// Expects at least one phone. Three of them, a, b and c, read as "a", "b" and "c": the last one is
// joined with "and", those between with a comma.
std::string sharing_text(const std::vector<std::string>& words) {
    if (words.size() == 1) return "Sharing your slide show with phone " + quoted(words.front());
    std::string text = "Sharing your slide show with phones ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += i + 1 == words.size() ? " and " : ", ";
        text += quoted(words[i]);
    }
    return text;
}

// Owns the bus connection and the state of the notifications. Other threads only take a number
// from serial and call post(); the questions, the sharing notice and its callback are touched on
// this thread alone, so they need no lock.
struct ConsentNotification::Thread {
    // A question on the screen that has no answer yet. Erasing it also destroys its timer, through
    // the deadline handle.
    struct Pending {
        std::function<void(bool)> answer;
        guint32 id = 0;
        Source deadline;
    };

    Thread(std::string bus_address, std::chrono::milliseconds answer_time)
        : address(std::move(bus_address)),
          answer_after(answer_time),
          context(g_main_context_new()),
          loop(g_main_loop_new(context.get(), FALSE)) {
        // Started in the body, not in the initializer list: run() uses members declared after the
        // thread, and they must be constructed first.
        thread = std::thread([this] { run(); });
    }

    // Takes the notifications off the screen and waits for the thread to end. Questions still open
    // are dropped without calling their answers. The join must not happen on the thread itself, so
    // an answer or stop callback may not destroy the object.
    ~Thread() {
        // The quit is posted because g_main_loop_quit has no effect on a loop that has not started
        // yet; as a task it runs only once the loop does.
        post([this] {
            for (auto& [question, pending] : questions) close(pending.id);
            questions.clear();
            close(std::exchange(sharing_id, 0));
            g_main_loop_quit(loop.get());
        });
        thread.join();
    }

    // Runs `task` on the thread, never inside the caller.
    void post(std::function<void()> task) {
        // Tasks share one idle priority, so they run in the order they were posted; ask followed
        // by withdraw relies on that. The source owns the copied function and deletes it when it
        // is removed.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        // Attaching is allowed from any thread and wakes the loop. The context takes its own
        // reference, so ours is given up next.
        g_source_attach(idle, context.get());
        g_source_unref(idle);
    }

    void run() {
        // GLib delivers a signal to the context that was the thread's default when it was
        // subscribed, so this must come before the subscriptions.
        g_main_context_push_thread_default(context.get());
        connection = connect(address);
        guint action_subscription = 0;
        guint closed_subscription = 0;
        if (connection) {
            action_subscription = g_dbus_connection_signal_subscribe(
                connection.get(), service, service, "ActionInvoked", service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                on_action, this, nullptr);
            closed_subscription = g_dbus_connection_signal_subscribe(
                connection.get(), service, service, "NotificationClosed", service_path, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
        }
        // The loop runs even without a connection: questions are then answered "no" instead of
        // waiting, and the destructor's task still gets its turn.
        g_main_loop_run(loop.get());
        if (connection) {
            g_dbus_connection_signal_unsubscribe(connection.get(), action_subscription);
            g_dbus_connection_signal_unsubscribe(connection.get(), closed_subscription);
            // The destructor's CloseNotification calls do not wait to be sent, so they are flushed
            // before the connection is closed.
            g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
            connection.reset();
        }
        // Sources still queued hold references to the context: drain them.
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context.get());
    }

    // Notify; the new notification's id, 0 when it could not be shown.
    guint32 notify(guint32 replaces, const std::string& body, std::initializer_list<const char*> actions,
                   Urgency urgency, bool resident, gint32 expire_ms) {
        // Without a bus the result is the same as for a failed call: 0, which stands for "not
        // shown" throughout.
        if (!connection) return 0;
        GVariantBuilder action_list;
        g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
        // The protocol wants one flat list of key and label in turn: "allow", "Allow", "deny",
        // "Deny". The key is what ActionInvoked sends back.
        for (const char* action : actions) g_variant_builder_add(&action_list, "s", action);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry));
        // A resident notification stays after one of its actions is used; without the hint the
        // service may remove it.
        if (resident) g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
        GError* raw = nullptr;
        Variant reply(g_dbus_connection_call_sync(
            connection.get(), service, service_path, service, "Notify",
            g_variant_new("(susssasa{sv}i)", application_name, replaces, application_icon, "Slide show", body.c_str(),
                          &action_list, &hints, expire_ms),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw));
        Error error(raw);
        if (!reply) return 0;
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        return id;
    }

    // Sends the call without waiting for a result. The id 0 means nothing is shown, so callers can
    // pass it without a check.
    void close(guint32 id) {
        if (!connection || id == 0) return;
        g_dbus_connection_call(connection.get(), service, service_path, service, "CloseNotification",
                               g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                               nullptr, nullptr);
    }

    // Shows the question and keeps its callback until settle() uses it. The time limit is given to
    // the service and also kept by a timer here, since a service may ignore the expiry it is asked
    // for.
    void ask(Question question, const std::string& words, std::function<void(bool)> answer) {
        const guint32 id = notify(0, question_text(words), {allow_action, "Allow", deny_action, "Deny"},
                                  Urgency::critical, false, static_cast<gint32>(answer_after.count()));
        // A question nobody can see counts as refused at once.
        if (id == 0) {
            answer(false);
            return;
        }
        Pending& pending = questions[question];
        pending.answer = std::move(answer);
        pending.id = id;
        pending.deadline.reset(g_timeout_source_new(static_cast<guint>(answer_after.count())));
        // The timer carries the question's number rather than a pointer to its entry, so the entry
        // is looked up afresh when the time is up.
        auto* data = new std::pair<Thread*, Question>(this, question);
        g_source_set_callback(
            pending.deadline.get(),
            [](gpointer raw_data) -> gboolean {
                const auto [self, asked] = *static_cast<std::pair<Thread*, Question>*>(raw_data);
                // The notification may still be on the screen at this point, so it is closed as
                // well.
                self->settle(asked, false, true);
                return G_SOURCE_REMOVE;
            },
            data, [](gpointer raw_data) { delete static_cast<std::pair<Thread*, Question>*>(raw_data); });
        g_source_attach(pending.deadline.get(), context.get());
    }

    // Answers `question` once and lets it go.
    void settle(Question question, bool allowed, bool close_it) {
        // A choice, the time limit, a closed notification and a withdrawal all end here. The first
        // one erases the entry, and those that follow find nothing, so the answer is given at most
        // once.
        auto found = questions.find(question);
        if (found == questions.end()) return;
        auto answer = std::move(found->second.answer);
        const guint32 id = found->second.id;
        // The timer may be what runs now: it goes once this returns.
        GSource* deadline = found->second.deadline.release();
        // The callback, id and timer were taken out above because this destroys the entry.
        questions.erase(found);
        if (deadline != nullptr) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
        if (close_it) close(id);
        // Called last, when the question is already gone from the map. It is empty after a
        // withdrawal.
        if (answer) answer(allowed);
    }

    std::optional<Question> question_of(guint32 id) const {
        for (const auto& [question, pending] : questions) {
            if (pending.id == id) return question;
        }
        return std::nullopt;
    }

    void show_sharing(const std::vector<std::string>& words, std::function<void()> stop_sharing) {
        stop = std::move(stop_sharing);
        // The old id is passed as the one to replace, so a new list of phones updates the notice
        // in place; 0 asks for a new one. Priority is normal, and the expiry of 0 means it does
        // not time out.
        sharing_id = notify(sharing_id, sharing_text(words), {stop_action, "Stop sharing"}, Urgency::normal, true, 0);
    }

    void hide_sharing() {
        // Both the callback and the id are cleared, so a click on "Stop sharing" that is still on
        // its way does nothing.
        stop = nullptr;
        close(std::exchange(sharing_id, 0));
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        // Reading a variant with a format of another type is an error in GLib, so a signal of the
        // wrong shape is dropped first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        auto* self = static_cast<Thread*>(data);
        guint32 id = 0;
        const gchar* action = nullptr;
        // "&s" borrows the string from the parameters: it is not freed, and is valid only during
        // this call.
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (const auto question = self->question_of(id)) {
            const std::string_view key(action);
            // Another key, such as a click on the body that some services report, leaves the
            // question open.
            if (key == allow_action || key == deny_action) self->settle(*question, key == allow_action, true);
        } else if (id != 0 && id == self->sharing_id && std::string_view(action) == stop_action && self->stop) {
            // The callback and the notice both stay until hide_sharing(), so a second click calls
            // it again.
            self->stop();
        }
    }

    // Settles without closing, as the notification has already gone. After a choice made here the
    // service reports the closing too; by then the question is no longer in the map, and nothing
    // happens.
    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        auto* self = static_cast<Thread*>(data);
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // A question closed without an answer (dismissed, expired) is "Deny".
        if (const auto question = self->question_of(id)) self->settle(*question, false, false);
        // A sharing notice that was dismissed is not shown again; sharing goes
        // on, and the tray item still says so.
        if (id != 0 && id == self->sharing_id) self->sharing_id = 0;
    }

    const std::string address;
    const std::chrono::milliseconds answer_after;
    Context context;
    Loop loop;
    std::thread thread;
    // Atomic because ask() takes numbers on its callers' threads.
    std::atomic<Question> serial{0};

    // The thread's own.
    Connection connection;
    std::map<Question, Pending> questions;
    guint32 sharing_id = 0;
    std::function<void()> stop;
};

ConsentNotification::ConsentNotification(std::string bus_address, std::chrono::milliseconds answer_time)
    : thread_(std::make_unique<Thread>(std::move(bus_address), answer_time)) {}

// Defined here because Thread is complete only in this file. It blocks until the thread has
// finished.
ConsentNotification::~ConsentNotification() = default;

Consent::Question ConsentNotification::ask(std::string words, std::function<void(bool allowed)> answer) {
    // The first question is 1. The number is taken before the task runs, so the caller can
    // withdraw the question even before it is shown. The answer comes on the notification thread,
    // possibly before this returns.
    const Question question = thread_->serial.fetch_add(1) + 1;
    // The plain pointer stays valid: the destructor of Thread joins the thread before its members
    // go.
    thread_->post([thread = thread_.get(), question, words = std::move(words), answer = std::move(answer)]() mutable {
        thread->ask(question, words, std::move(answer));
    });
    return question;
}

// Takes the question off the screen without an answer. This only queues the work, so an answer
// already under way can still arrive after the call returns.
void ConsentNotification::withdraw(Question question) {
    thread_->post([thread = thread_.get(), question] {
        auto found = thread->questions.find(question);
        if (found == thread->questions.end()) return;
        // Dropped before settle(), which would otherwise report the withdrawal as a refusal.
        found->second.answer = nullptr;
        thread->settle(question, false, true);
    });
}

// The stop callback runs on the notification thread. It may call hide_sharing(), which only posts
// a task, so the function is not destroyed while it is running.
void ConsentNotification::show_sharing(std::vector<std::string> words, std::function<void()> stop) {
    thread_->post([thread = thread_.get(), words = std::move(words), stop = std::move(stop)]() mutable {
        thread->show_sharing(words, std::move(stop));
    });
}

void ConsentNotification::hide_sharing() {
    thread_->post([thread = thread_.get()] { thread->hide_sharing(); });
}

}  // namespace companion::slides
