// Private parts of the GTK/WebKitGTK backend.
#pragma once

#include "shell/gtk/gobject.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

// "scheme://host[:port]" of a URI, or "" when it has none.
std::string origin_of(const char* uri);

// One answer to one script message, sent on the main thread. Dropping it
// unanswered answers the page with a failure, so no call is left pending.
class BridgeReply final : public Responder {
public:
    BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string id_json);
    ~BridgeReply() override;
    void resolve(std::string json_value) override;
    void reject(std::string text) override;
    // Sends `text` as it is; later answers are ignored.
    void answer(std::string text);

private:
    struct Pending;
    std::atomic<Pending*> pending_;
    std::string id_json_;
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

private:
    gboolean on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool trusted_sender() const;
    void answer_events();

    ShellApp& app_;
    std::string label_;
    GtkWindow* window_ = nullptr;  // owned by GTK (a toplevel owns itself)
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<BridgeReply> events_pull_;
    std::deque<std::string> queued_events_;
};

class ShellApp final : public App {
public:
    ShellApp(StateRegistry state, std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler,
             Context context);

    const StateRegistry& state() const override { return state_; }
    std::shared_ptr<Emitter> emitter() override { return emitter_; }
    std::shared_ptr<companion::Runtime> runtime() override;
    Window* window(std::string_view label) override;
    std::expected<void, std::string> add_tray(TrayItem item) override;
    [[noreturn]] void exit(int code) override;

    const Context& context() const { return context_; }
    const std::string& page_origin() const { return page_origin_; }
    std::string page_url(const std::string& page) const;
    void call(std::string_view command, std::string_view args_json, Reply reply);

    // Creates the configured windows; the event loop must be ready.
    std::expected<void, std::string> create_windows(GtkApplication* application);
    void broadcast(const std::string& event_json);

private:
    StateRegistry state_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    CommandHandler handler_;
    Context context_;
    std::string page_origin_;
    std::shared_ptr<Emitter> emitter_;
    std::shared_ptr<companion::Runtime> runtime_;
    std::vector<std::unique_ptr<WebWindow>> windows_;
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
