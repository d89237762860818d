// Private parts of the GTK/WebKitGTK backend.
#pragma once

#include "shell/gtk/gobject.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

// "scheme://host[:port]" of a URI, or "" when it has none.
std::string origin_of(const char* uri);

class WebWindow;

// One answer to one message of the bridge, sent into the bridge's script world
// on the main thread. Nothing of the engine's is held while the answer is
// awaited: an answer may come long after its message. Dropping it unanswered
// answers the page with a failure, so no call is left pending.
class BridgeReply final : public Responder {
public:
    BridgeReply(WebWindow& window, std::uint64_t document, std::uint64_t number, std::string id_json);
    ~BridgeReply() override;
    void resolve(std::string json_value) override;
    void reject(std::string text) override;
    // Sends `text` as it is; later answers are ignored.
    void answer(std::string text);

private:
    WebWindow& window_;  // windows live as long as the process
    std::uint64_t document_;
    std::uint64_t number_;
    std::string id_json_;
    std::atomic<bool> answered_{false};
};

class ShellApp;

class WebWindow final : public Window {
public:
    WebWindow(ShellApp& app, const WindowConfig& config);
    std::string_view label() const override { return label_; }
    bool show() override;
    bool focus() override;

    GtkWindow* widget() const { return window_; }
    void deliver_event(const std::string& event_json);
    // Main thread. Hands `text` to the bridge as the answer to its message
    // `number`, if the document that sent it is still the one shown.
    void send_answer(std::uint64_t document, std::uint64_t number, const std::string& text);

private:
    void on_script_message(WebKitJavascriptResult* result);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_web_process_ended(WebKitWebProcessTerminationReason reason);
    bool trusted_sender() const;
    void answer_events();

    ShellApp& app_;
    std::string label_;
    std::string page_url_;
    GtkWindow* window_ = nullptr;  // owned by GTK (a toplevel owns itself)
    WebKitWebView* view_ = nullptr;
    // Counts the documents the view has shown; answers go only to the one
    // that sent their message.
    std::uint64_t document_ = 0;
    std::shared_ptr<BridgeReply> events_pull_;
    std::deque<std::string> queued_events_;
    // Reloads after the content process ended: how many came in quick
    // succession, and when the last one was (monotonic microseconds).
    unsigned quick_reloads_ = 0;
    gint64 last_reload_us_ = 0;
};

class ShellApp final : public App {
public:
    ShellApp(StateRegistry state, std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler,
             Context context);

    const StateRegistry& state() const override { return state_; }
    std::shared_ptr<Emitter> emitter() override { return emitter_; }
    Window* window(std::string_view label) override;
    std::expected<void, std::string> add_tray(TrayItem item) override;
    void set_tray_tooltip(std::string text) override;
    [[noreturn]] void exit(int code) override;

    const Context& context() const { return context_; }
    const std::string& page_origin() const { return page_origin_; }
    std::string page_url(const std::string& page) const;
    void call(std::string_view command, std::string_view args_json, CommandReply reply);

    // Creates the configured windows, each with the Quit key; the event loop
    // ends when the last of them is gone.
    std::expected<void, std::string> create_windows();
    void broadcast(const std::string& event_json);

private:
    StateRegistry state_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    CommandHandler handler_;
    Context context_;
    std::string page_origin_;
    std::shared_ptr<Emitter> emitter_;
    std::vector<std::unique_ptr<WebWindow>> windows_;
    std::size_t open_windows_ = 0;
    GRef<GtkAccelGroup> quit_keys_;
    GRef<GObject> tray_;
    GRef<GtkMenu> tray_menu_;
};

// The custom scheme that serves the packaged page.
inline constexpr const char* app_scheme = "app";
inline constexpr const char* app_origin = "app://localhost";
void register_app_scheme(WebKitWebContext* web, const Context& context);

// The pixbuf of an icon (copies the pixels).
GRef<GdkPixbuf> icon_pixbuf(const Icon& icon);

}  // namespace shell::gtk
