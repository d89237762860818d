// The consent notifications against a notification service of the test's own
// on a private bus: what is shown, and which signals answer.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/consent_notification.hpp"
#include "support/private_bus.hpp"

namespace companion::slides {
namespace {

using namespace std::chrono_literals;
constexpr auto deadline = 20s;
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

// Only the two methods are described, because GDBus uses this to check and route incoming calls;
// the signals are emitted without being declared here.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Opens a separate connection on every call, so each caller has its own unique bus name. That is
// what lets a test play a second program beside the service. The caller owns the returned
// reference; a failure is thrown with GLib's message.
GDBusConnection* connect_to(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error(text);
    }
    // With this off, the bus going away closes the connection without ending the test process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

// Owns the service's name, records every Notify and CloseNotification, and
// emits the signals the test asks for.
class TestNotifications {
public:
    // One Notify call as it arrived, with the strings copied. The id is the one the service handed
    // back, which later signals must name.
    struct Notified {
        std::string app;
        std::uint32_t replaces;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        bool resident;
        std::int32_t expire;
        std::uint32_t id;
    };

    // Returns only once the serving thread has asked for the bus name, so a client created
    // afterwards does not run ahead of the service. The node description is parsed before the
    // thread starts because that thread registers the object from it.
    explicit TestNotifications(const std::string& address) {
        node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }
    // The loop must end and the thread be joined before the node description is released, since
    // the thread unregisters the object on its way out.
    ~TestNotifications() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_node_info_unref(node_);
    }

    // The index counts every Notify call from zero, replacements included. The record is returned
    // as a copy, as the vector may grow once the lock is released.
    std::optional<Notified> notified(std::size_t index) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return notified_.size() > index; })) return std::nullopt;
        return notified_[index];
    }
    std::size_t notifications() const {
        std::lock_guard lock(mutex_);
        return notified_.size();
    }
    // Waits for a CloseNotification call from the client; signals the test sends through closed()
    // are not recorded here.
    bool wait_closed(std::uint32_t id) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return std::ranges::find(closed_, id) != closed_.end(); });
    }

    void action(std::uint32_t id, const char* key) { emit(connection_, "ActionInvoked", g_variant_new("(us)", id, key)); }
    void closed(std::uint32_t id, std::uint32_t reason) {
        emit(connection_, "NotificationClosed", g_variant_new("(uu)", id, reason));
    }
    // Sent without a destination, so it is a broadcast that reaches whoever subscribed. The flush
    // pushes it out before returning, which matters when the caller closes the connection right
    // after. The floating parameters are consumed by the emit call.
    static void emit(GDBusConnection* from, const char* signal, GVariant* parameters) {
        g_dbus_connection_emit_signal(from, nullptr, service_path, service, signal, parameters, nullptr);
        g_dbus_connection_flush_sync(from, nullptr, nullptr);
    }

private:
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls in the context that is the thread's default at registration,
        // so this has to come before the object is registered, or the loop below would never see
        // them.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        connection_ = connect_to(address);
        static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
        const guint registration = g_dbus_connection_register_object(
            connection_, service_path, node_->interfaces[0], &vtable, this, nullptr, nullptr);
        // The name is requested after the object is registered, so a call addressed to the name
        // finds the object already there.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", service, 4U), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr) g_variant_unref(owned);
        {
            // Setting the flag under the mutex also publishes loop_ and connection_, which the
            // test thread uses without a lock once the constructor has returned.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        g_dbus_connection_unregister_object(connection_, registration);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        // Dispatches what closing the connection left pending in this context before the context
        // is released.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TestNotifications*>(data);
        if (std::string_view(method) == "Notify") {
            const gchar* app = nullptr;
            guint32 replaces = 0;
            const gchar* icon = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 expire = 0;
            // The "&s" strings point into the parameters and need no freeing, while the actions
            // iterator and the hints are owned here and are released below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &expire);
            Notified notified{app, replaces, summary, body, {}, false, expire, 0};
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) notified.actions.emplace_back(action);
            g_variant_iter_free(actions);
            gboolean resident = FALSE;
            // A missing hint, or one that is not a boolean, counts as not resident.
            notified.resident = g_variant_lookup(hints, "resident", "b", &resident) && resident;
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mutex_);
                // A replacement keeps the id it replaces; otherwise a fresh one is taken, the
                // first being 41.
                notified.id = replaces != 0 ? replaces : ++self->last_id_;
                self->notified_.push_back(notified);
            }
            // The test can see the record before the reply below is sent, so a signal may be on
            // its way while the client is still waiting for the id.
            self->changed_.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notified.id));
        } else {
            // The interface describes just two methods, so anything other than Notify is a
            // CloseNotification.
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            {
                std::lock_guard lock(self->mutex_);
                self->closed_.push_back(id);
            }
            self->changed_.notify_all();
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Closing is confirmed by a signal, so a client that closes its own notification also
            // hears NotificationClosed for it and must not take that as a further answer.
            emit(self->connection_, "NotificationClosed", g_variant_new("(uu)", id, 3U));
        }
    }

    GDBusNodeInfo* node_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::vector<Notified> notified_;
    std::vector<std::uint32_t> closed_;
    // Starting above zero keeps ids apart from the tests' indexes and question numbers, and from
    // 0, which in a Notify call means that nothing is replaced.
    std::uint32_t last_id_ = 40;
};

// Answers as they come, waited for with a deadline.
class Answers {
public:
    // The callback keeps a pointer to this object, so the Answers must outlive whatever holds the
    // callback. The question number is chosen by the test and tells the answers apart.
    std::function<void(bool)> record(int question) {
        return [this, question](bool allowed) {
            {
                std::lock_guard lock(mutex_);
                answers_.emplace_back(question, allowed);
            }
            changed_.notify_all();
        };
    }
    // The index is the order of arrival, not the question number: after a withdrawn question 1,
    // the answer to question 2 is at index 0.
    std::optional<std::pair<int, bool>> wait(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, deadline, [&] { return answers_.size() > index; })) return std::nullopt;
        return answers_[index];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, bool>> answers_;
};

// Members are built in this order and destroyed in reverse: the bus has to exist before the
// service connects and must outlast it. A ConsentNotification local to a test body goes before all
// of them.
class ConsentOnTheBus : public ::testing::Test {
protected:
    companion::testing::PrivateBus bus;
    TestNotifications server{bus.address()};
    Answers answers;
};

// One ConsentNotification serves all four cases in turn, so notification i and answer i belong to
// case i. Both button presses and both ways of closing must give exactly one answer, and closing
// without a choice counts as a denial.
TEST_F(ConsentOnTheBus, TheNotificationsAnswerDecides) {
    struct Case {
        const char* name;
        std::function<void(TestNotifications&, std::uint32_t)> presenter;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"allow", [](TestNotifications& s, std::uint32_t id) { s.action(id, "allow"); }, true},
        {"deny", [](TestNotifications& s, std::uint32_t id) { s.action(id, "deny"); }, false},
        {"dismissed", [](TestNotifications& s, std::uint32_t id) { s.closed(id, 2); }, false},
        {"expired", [](TestNotifications& s, std::uint32_t id) { s.closed(id, 1); }, false},
    };
    ConsentNotification consent(bus.address());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        consent.ask("blue otter", answers.record(static_cast<int>(i)));
        const auto shown = server.notified(i);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->app, "Redivivi Vavezev");
        EXPECT_EQ(shown->replaces, 0U);
        EXPECT_EQ(shown->body, "Phone \"blue otter\" asks to see your slide show");
        EXPECT_EQ(shown->actions, (std::vector<std::string>{"allow", "Allow", "deny", "Deny"}));
        EXPECT_EQ(shown->expire, 60000);
        cases[i].presenter(server, shown->id);
        EXPECT_EQ(answers.wait(i), std::make_pair(static_cast<int>(i), cases[i].allowed));
    }
    // The total would be higher if a question had been answered twice by then.
    EXPECT_EQ(answers.count(), cases.size());
}

// Checks that the sender of a signal matters, not just its content, and that a settled question
// stays settled. Had the impostor's "allow" been taken, the first answer would be true instead of
// false.
TEST_F(ConsentOnTheBus, OnlyTheNotificationServiceAnswers) {
    ConsentNotification consent(bus.address());
    consent.ask("blue otter", answers.record(1));
    const auto shown = server.notified(0);
    ASSERT_TRUE(shown);
    // Another program on the bus sends the same signal as if it were the service.
    GDBusConnection* impostor = connect_to(bus.address());
    TestNotifications::emit(impostor, "ActionInvoked", g_variant_new("(us)", shown->id, "allow"));
    g_dbus_connection_close_sync(impostor, nullptr, nullptr);
    g_object_unref(impostor);
    server.action(shown->id, "deny");
    EXPECT_EQ(answers.wait(0), std::make_pair(1, false));
    // An answer counts once.
    server.action(shown->id, "allow");
    // The second question also serves as a barrier. Signals from one sender arrive in order, so
    // once its answer is in, the repeated "allow" for the first has been delivered too, and a
    // count of 2 shows that it was ignored.
    consent.ask("red fox", answers.record(2));
    const auto second = server.notified(1);
    ASSERT_TRUE(second);
    server.action(second->id, "allow");
    EXPECT_EQ(answers.wait(1), std::make_pair(2, true));
    EXPECT_EQ(answers.count(), 2U);
}

// The service sends nothing on its own here, so the denial can come only from the client's 100 ms
// limit. The client must also close the notification, or it would stay on screen with buttons that
// no longer decide anything.
TEST_F(ConsentOnTheBus, AnUnansweredQuestionIsClosedAsDeny) {
    ConsentNotification consent(bus.address(), 100ms);
    consent.ask("blue otter", answers.record(1));
    const auto shown = server.notified(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(answers.wait(0), std::make_pair(1, false));
    EXPECT_TRUE(server.wait_closed(shown->id));
}

// A late "allow" for the withdrawn question is followed by a second question and its "deny". As
// signals keep their order, finding question 2 at index 0 with a count of 1 shows that the first
// was dropped, without waiting for a silence.
TEST_F(ConsentOnTheBus, AWithdrawnQuestionIsClosedAndNeverAnswered) {
    ConsentNotification consent(bus.address());
    const auto question = consent.ask("blue otter", answers.record(1));
    const auto shown = server.notified(0);
    ASSERT_TRUE(shown);
    consent.withdraw(question);
    EXPECT_TRUE(server.wait_closed(shown->id));
    server.action(shown->id, "allow");
    consent.ask("red fox", answers.record(2));
    const auto second = server.notified(1);
    ASSERT_TRUE(second);
    server.action(second->id, "deny");
    EXPECT_EQ(answers.wait(0), std::make_pair(2, false));
    EXPECT_EQ(answers.count(), 1U);
}

// The two stop callbacks add different amounts so that the sum tells which ran: 1 for the first,
// 10 for the second, 11 for both. Resident and an expiry of 0 keep the notice up for as long as
// sharing lasts.
TEST_F(ConsentOnTheBus, TheSharingNoticeStaysAndStops) {
    ConsentNotification consent(bus.address());
    std::mutex mutex;
    std::condition_variable stopped;
    int stops = 0;
    consent.show_sharing({"blue otter"}, [&] {
        std::lock_guard lock(mutex);
        ++stops;
        stopped.notify_all();
    });
    const auto shown = server.notified(0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body, "Sharing your slide show with phone \"blue otter\"");
    EXPECT_EQ(shown->actions, (std::vector<std::string>{"stop", "Stop sharing"}));
    EXPECT_TRUE(shown->resident);
    EXPECT_EQ(shown->expire, 0);

    consent.show_sharing({"blue otter", "red fox"}, [&] {
        std::lock_guard lock(mutex);
        stops += 10;
        stopped.notify_all();
    });
    const auto replaced = server.notified(1);
    ASSERT_TRUE(replaced);
    // The second notice takes over the first one's id, so the stop and the close below can still
    // use the id from the first.
    EXPECT_EQ(replaced->replaces, shown->id);
    EXPECT_EQ(replaced->body, "Sharing your slide show with phones \"blue otter\" and \"red fox\"");

    server.action(shown->id, "stop");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(stopped.wait_for(lock, deadline, [&] { return stops > 0; }));
        EXPECT_EQ(stops, 10);  // the newest notice's stop
    }
    // Pressing the button does not take the notice down, as it is resident; the client has to
    // close it itself.
    consent.hide_sharing();
    EXPECT_TRUE(server.wait_closed(shown->id));
}

// Nobody owns the service's name on this bus. The question must still be answered, as a denial,
// because whoever asked would otherwise wait for a reply that cannot come.
TEST(ConsentWithoutService, EveryQuestionIsDenied) {
    companion::testing::PrivateBus bus;
    Answers answers;
    ConsentNotification consent(bus.address());
    consent.ask("blue otter", answers.record(1));
    EXPECT_EQ(answers.wait(0), std::make_pair(1, false));
}

// Checks the wording without a bus. One phone gives the singular; with three, a comma parts the
// first two and "and" comes before the last, with no comma ahead of it.
TEST(ConsentTexts, NameThePhonesWords) {
    EXPECT_EQ(question_text("blue otter"), "Phone \"blue otter\" asks to see your slide show");
    EXPECT_EQ(sharing_text({"blue otter"}), "Sharing your slide show with phone \"blue otter\"");
    EXPECT_EQ(sharing_text({"a b", "c d", "e f"}), "Sharing your slide show with phones \"a b\", \"c d\" and \"e f\"");
}

}  // namespace
}  // namespace companion::slides
