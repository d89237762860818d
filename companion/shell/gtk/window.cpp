// The window: a WebKitGTK view of the page and the bridge's native end.
#include "shell/gtk/backend.hpp"

#include "shell/bridge_protocol.hpp"

#include "injected_bridge.hpp"

#include <algorithm>
#include <iostream>
#include <variant>

namespace shell::gtk {

namespace {

constexpr const char* bridge_world = "vavezev-bridge";
constexpr const char* bridge_channel = "vavezev";
// Defined by the bridge script in its world, with these two parameters.
constexpr const char* bridge_answer_call = "vavezevAnswer(reply, text);";
constexpr std::size_t max_queued_events = 256;
// The fragment that tells a page it is shown again after its content process
// ended, so that it takes up the application's running state.
constexpr const char* recovered_fragment = "#recovered";
// Reloads less than this apart count as one run of failures, and wait longer each time.
constexpr gint64 quick_reload_window_us = 30 * G_USEC_PER_SEC;
constexpr guint longest_reload_delay_ms = 30'000;

WebKitUserContentManager* bridge_content(const std::string& origin) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_in_world(content, bridge_channel, bridge_world);
    const std::string source(injected_bridge);
    // Match patterns name no port; the message handler checks the whole origin.
    std::string pattern = origin;
    if (auto port = pattern.rfind(':'); port != std::string::npos && port > pattern.find("://") + 2) {
        pattern.erase(port);
    }
    pattern += "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        bridge_world, allow, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
    return content;
}

}  // namespace

WebWindow::WebWindow(ShellApp& app, const WindowConfig& config)
    : app_(app), label_(config.label), page_url_(app.page_url(config.page)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorated);
    if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = config.min_width;
        geometry.min_height = config.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }

    auto content = GRef<WebKitUserContentManager>::adopt(bridge_content(app_.page_origin()));
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                         "user-content-manager", content.get(), nullptr));

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, !app_.context().dev_origin.empty());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!config.hardware_acceleration) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Zoom stays at 100 %: nothing binds the zoom keys, and the level is fixed here.
    if (!config.zoom_hotkeys) webkit_web_view_set_zoom_level(view_, 1.0);

    connect<void(WebKitUserContentManager*, WebKitJavascriptResult*)>(
        content.get(), "script-message-received::vavezev",
        [this](WebKitUserContentManager*, WebKitJavascriptResult* result) { on_script_message(result); });
    connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
        view_, "decide-policy", [this](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
            return on_decide_policy(decision, type);
        });
    connect<void(WebKitWebView*, WebKitLoadEvent)>(view_, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) {
        // A new document starts without listeners: the old page's pull is gone.
        if (event == WEBKIT_LOAD_STARTED) events_pull_.reset();
        // The old document's messages all arrive before its successor commits.
        if (event == WEBKIT_LOAD_COMMITTED) ++document_;
    });

    connect<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
        view_, "web-process-terminated",
        [this](WebKitWebView*, WebKitWebProcessTerminationReason reason) { on_web_process_ended(reason); });

    connect<void(GtkWidget*)>(GTK_WIDGET(window_), "destroy", [this](GtkWidget*) {
        // The application ends with its last window; until then, requests for
        // this one find nothing to act on.
        window_ = nullptr;
        view_ = nullptr;
        events_pull_.reset();
        queued_events_.clear();
    });

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_window_set_focus_on_map(window_, config.focused);
    webkit_web_view_load_uri(view_, page_url_.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (config.visible) {
        gtk_window_present(window_);
    } else {
        gtk_widget_hide(GTK_WIDGET(window_));
    }
}

bool WebWindow::show() {
    if (!window_) return false;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return true;
}

bool WebWindow::focus() {
    if (!window_) return false;
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
}

bool WebWindow::trusted_sender() const {
    return view_ && label_ == "main" && origin_of(webkit_web_view_get_uri(view_)) == app_.page_origin();
}

void WebWindow::on_script_message(WebKitJavascriptResult* result) {
    // The message's value is read here and let go: nothing of the engine's is
    // kept until the answer.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    Owned<char, g_free> text(jsc_value_to_string(value));
    bridge::Received received = bridge::parse_received(text.get());
    if (!received.reply) return;  // nothing to answer with
    auto answer = std::make_shared<BridgeReply>(*this, document_, *received.reply, bridge::id_of(received.message));
    if (!trusted_sender()) {
        answer->reject("Calls are only accepted from the application's own page");
        return;
    }
    if (std::holds_alternative<bridge::EventsPull>(received.message)) {
        if (events_pull_) events_pull_->answer(bridge::event_batch({}));
        events_pull_ = std::move(answer);
        if (!queued_events_.empty()) answer_events();
    } else if (auto* call = std::get_if<bridge::Call>(&received.message)) {
        app_.call(call->command, call->args_json, std::move(answer));
    } else {
        answer->reject("The bridge received a malformed call");
    }
}

void WebWindow::send_answer(std::uint64_t document, std::uint64_t number, const std::string& text) {
    if (!view_ || document != document_) return;
    Owned<char, g_free> valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "reply", "d", static_cast<double>(number));
    g_variant_dict_insert(&arguments, "text", "s", valid.get());
    Owned<GVariant, g_variant_unref> packed(g_variant_ref_sink(g_variant_dict_end(&arguments)));
    webkit_web_view_call_async_javascript_function(view_, bridge_answer_call, -1, packed.get(), bridge_world,
                                                   nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::deliver_event(const std::string& event_json) {
    if (!view_) return;
    queued_events_.push_back(event_json);
    if (queued_events_.size() > max_queued_events) queued_events_.pop_front();
    if (events_pull_) answer_events();
}

void WebWindow::answer_events() {
    std::vector<std::string> batch(std::make_move_iterator(queued_events_.begin()),
                                   std::make_move_iterator(queued_events_.end()));
    queued_events_.clear();
    std::exchange(events_pull_, nullptr)->answer(bridge::event_batch(batch));
}

void WebWindow::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
    // The page is gone, and so are its pull and its pending calls; the
    // application's tasks go on. A blank window in the middle of a talk is
    // worse than a page loaded again, so load it again at once; only a
    // content process that keeps ending makes the reloads wait longer.
    std::cerr << "The page's content process ended ("
              << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                       : "ended")
              << "); loading it again\n";
    events_pull_.reset();
    ++document_;  // answers still on their way have no page to go to
    const gint64 now = g_get_monotonic_time();
    quick_reloads_ = last_reload_us_ != 0 && now - last_reload_us_ < quick_reload_window_us ? quick_reloads_ + 1 : 0;
    last_reload_us_ = now;
    const guint delay_ms = quick_reloads_ == 0 ? 0 : std::min(250u << std::min(quick_reloads_, 7u), longest_reload_delay_ms);
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, [](gpointer data) -> gboolean {
        auto* self = static_cast<WebWindow*>(data);
        if (self->view_) webkit_web_view_load_uri(self->view_, (self->page_url_ + recovered_fragment).c_str());
        return G_SOURCE_REMOVE;
    }, this, nullptr);
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (origin_of(uri) != app_.page_origin()) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace shell::gtk
