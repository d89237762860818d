// The GTK application: builder, event loop, exit, events and replies.
#include "shell/gtk/backend.hpp"

#include "shell/bridge_protocol.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SHELL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHELL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef SHELL_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace shell {
namespace {

std::mutex exit_mutex;
std::vector<std::function<void()>> exit_tasks;

// Each task once, even when two threads end the process at the same time.
void run_exit_tasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(exit_mutex);
        tasks.swap(exit_tasks);
    }
    for (auto& task : tasks) task();
}

}  // namespace

void at_exit(std::function<void()> task) {
    std::lock_guard lock(exit_mutex);
    exit_tasks.push_back(std::move(task));
}

[[noreturn]] void exit_process(int code) {
    run_exit_tasks();
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
#ifdef SHELL_LEAK_CHECK_AT_EXIT
    // AddressSanitizer builds: _exit skips LeakSanitizer's check at exit, so
    // run it here, with every thread and live object still in place. It
    // reports and leaves the exit status alone: the end-to-end tests read
    // the reports (they allow one known leak inside WebKitGTK, which no
    // suppression can single out).
    __lsan_do_recoverable_leak_check();
#endif
    // Poll tasks are detached and may sit inside a request: leave without
    // static destructors, so nothing they use is torn down under them.
    _exit(code);
}

namespace gtk {

void on_main(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string origin_of(const char* uri) {
    if (!uri) return {};
    Owned<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return {};
    std::string origin;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    if (scheme && host && *host) {
        origin = std::string(scheme) + "://" + host;
        if (int port = g_uri_get_port(parsed.get()); port > 0) origin += ":" + std::to_string(port);
    }
    return origin;
}

GRef<GdkPixbuf> icon_pixbuf(const Icon& icon) {
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width <= 0) return {};
    Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                            icon.height, icon.width * 4));
}

// --- replies -----------------------------------------------------------------

BridgeReply::BridgeReply(WebWindow& window, std::uint64_t document, std::uint64_t number, std::string id_json)
    : window_(window), document_(document), number_(number), id_json_(std::move(id_json)) {}

BridgeReply::~BridgeReply() { reject("The call was dropped without an answer"); }

void BridgeReply::answer(std::string text) {
    if (answered_.exchange(true)) return;
    on_main([window = &window_, document = document_, number = number_, text = std::move(text)] {
        window->send_answer(document, number, text);
    });
}

void BridgeReply::resolve(std::string json_value) { answer(bridge::resolved(id_json_, json_value)); }

void BridgeReply::reject(std::string text) { answer(bridge::rejected(id_json_, text)); }

// --- application ---------------------------------------------------------------

namespace {

class EventHub final : public Emitter {
public:
    explicit EventHub(ShellApp& app) : app_(app) {}
    void emit(std::string_view event, std::string json_payload) override {
        std::string text = bridge::event(event, json_payload);
        ShellApp* app = &app_;
        on_main([app, text = std::move(text)] { app->broadcast(text); });
    }

private:
    ShellApp& app_;  // lives until the process ends
};

}  // namespace

ShellApp::ShellApp(StateRegistry state, std::vector<std::shared_ptr<Plugin>> plugins, CommandHandler handler,
                   Context context)
    : state_(std::move(state)),
      plugins_(std::move(plugins)),
      handler_(std::move(handler)),
      context_(std::move(context)),
      page_origin_(context_.dev_origin.empty() ? std::string(app_origin) : context_.dev_origin),
      emitter_(std::make_shared<EventHub>(*this)) {}

Window* ShellApp::window(std::string_view label) {
    for (auto& window : windows_) {
        if (window->label() == label) return window.get();
    }
    return nullptr;
}

void ShellApp::exit(int code) { exit_process(code); }

std::string ShellApp::page_url(const std::string& page) const { return page_origin_ + "/" + page; }

void ShellApp::call(std::string_view command, std::string_view args_json, CommandReply reply) {
    dispatch_call(*this, plugins_, handler_, command, args_json, std::move(reply));
}

void ShellApp::broadcast(const std::string& event_json) {
    for (auto& window : windows_) window->deliver_event(event_json);
}

std::expected<void, std::string> ShellApp::create_windows() {
    // The application's Quit (Ctrl+Q in every window).
    quit_keys_ = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse("<Primary>q", &key, &modifiers);
    gtk_accel_group_connect(quit_keys_.get(), key, modifiers, GTK_ACCEL_VISIBLE,
                            closure<gboolean(GtkAccelGroup*, GObject*, guint, GdkModifierType)>(
                                [this](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean { exit(0); }));
    for (const auto& config : context_.windows) {
        auto window = std::make_unique<WebWindow>(*this, config);
        gtk_window_add_accel_group(window->widget(), quit_keys_.get());
        ++open_windows_;
        // The loop ends when the last window is gone: that is an ordinary exit.
        connect<void(GtkWidget*)>(GTK_WIDGET(window->widget()), "destroy", [this](GtkWidget*) {
            if (--open_windows_ == 0) gtk_main_quit();
        });
        windows_.push_back(std::move(window));
    }
    return {};
}

}  // namespace gtk

std::expected<void, std::string> Builder::run(Context context) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("failed to initialise GTK: cannot open the display"));
    }
    if (context.windows.empty()) return std::unexpected(std::string("the context lists no window"));
    if (context.dev_origin.empty() && !context.assets) {
        return std::unexpected(std::string("the context holds no packaged page"));
    }
    if (auto icon = gtk::icon_pixbuf(context.window_icon)) gtk_window_set_default_icon(icon.get());

    g_set_prgname(context.package.package_name.c_str());
    g_set_application_name(context.package.product_name.c_str());
    gtk::register_app_scheme(webkit_web_context_get_default(), context);

    // Plain GTK windows and GTK's own loop, without GtkApplication: with no
    // session manager on the session bus, its start-up asks the desktop portal
    // for its Inhibit interface synchronously, starting the portal if need be,
    // before the first window. On a new login that is the portal's whole start
    // (seconds); where it is installed but cannot start, D-Bus's 25 s timeout.
    // The application uses nothing it would bring: it is not unique, exports
    // no actions or menus and inhibits nothing. Desktops match the window to
    // the desktop entry by its class (StartupWMClass).
    auto* app = new gtk::ShellApp(std::move(state_), std::move(plugins_), std::move(handler_), std::move(context));
    auto failed = [](const std::string& text) {
        std::cerr << "Failed to setup app: " << text << '\n';
        exit_process(101);
    };
    if (auto created = app->create_windows(); !created) failed(created.error());
    if (setup_) {
        if (auto done = setup_(*app); !done) failed(done.error());
    }
    gtk_main();
    exit_process(0);
}

}  // namespace shell
