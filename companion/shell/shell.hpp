// The desktop shell: one window per configured label showing the packaged page,
// a command bridge from that page to one handler, events back to every page,
// managed application state, plug-ins, a setup hook and a tray item.
//
// Everything here is portable; the GTK/WebKitGTK backend implements
// Builder::run and the App it hands to the hooks.
#pragma once

#include "shell/context.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace shell {

// Answers one call from a page, exactly once; later answers are ignored.
// Safe to use from any thread: the backend hands the answer to the UI thread.
class Responder {
public:
    virtual ~Responder() = default;
    // `json_value` is the call's result as a JSON text.
    virtual void resolve(std::string json_value) = 0;
    // The call fails with `text`; the page receives it as a JSON string.
    virtual void reject(std::string text) = 0;
};
using CommandReply = std::shared_ptr<Responder>;

// Managed application values, one per type, kept for the life of the application.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto found = values_.find(std::type_index(typeid(T)));
        return found == values_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A top-level window, found by its label. UI thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string_view label() const = 0;
    // Brings the window to the front; false when the request could not be made.
    virtual bool show() = 0;
    virtual bool focus() = 0;
};

// Delivers named events with JSON payloads to every page. Any thread.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void emit(std::string_view event, std::string json_payload) = 0;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

class App;
using MenuHandler = std::function<void(App&, std::string_view item_id)>;

struct TrayItem {
    std::vector<MenuItem> menu;
    std::string tooltip;
    MenuHandler on_menu;
};

// The running application as hooks, commands and menu handlers see it.
class App {
public:
    virtual ~App() = default;

    virtual const StateRegistry& state() const = 0;
    template <class T>
    std::shared_ptr<T> state_of() const { return state().get<T>(); }

    virtual std::shared_ptr<Emitter> emitter() = 0;

    // UI thread only. Null when no window has that label.
    virtual Window* window(std::string_view label) = 0;
    virtual std::expected<void, std::string> add_tray(TrayItem item) = 0;
    // Changes the tray item's tooltip (its title); from any thread. Nothing
    // without a tray item.
    virtual void set_tray_tooltip(std::string text) = 0;

    // Ends the process with `code` at once, from any thread. Worker tasks may be
    // in the middle of a request: nothing is torn down under them.
    [[noreturn]] virtual void exit(int code) = 0;
};

// Called for every page call that no plug-in takes; returns false when the
// command is not one of its own (the bridge then answers "Command … not found").
using CommandHandler = std::function<bool(App&, std::string_view command, std::string_view args_json, CommandReply)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// A plug-in serves the page's calls named "plugin:<name>|<command>".
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Returns false for a command the plug-in does not have.
    virtual bool handle(std::string_view command, std::string_view args_json, CommandReply reply) = 0;
};

// Routes one page call to a plug-in or the handler and answers unknown names.
void dispatch_call(App& app, const std::vector<std::shared_ptr<Plugin>>& plugins,
                   const CommandHandler& handler, std::string_view command,
                   std::string_view args_json, CommandReply reply);

class Builder {
public:
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        state_.manage(std::move(value));
        return *this;
    }
    Builder& plugin(std::shared_ptr<Plugin> plugin) {
        plugins_.push_back(std::move(plugin));
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        handler_ = std::move(handler);
        return *this;
    }

    // Builds the application from `context` and runs its event loop on this
    // thread. Does not return once the loop runs: every exit ends the process
    // with its code. Returns an error when the application cannot be built.
    std::expected<void, std::string> run(Context context);

private:
    StateRegistry state_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
};

// The kind of display the windows are on.
enum class DisplayKind {
    none,  // no display could be opened
    x11,
    wayland,
    other,
};

// Opens the toolkit's display, if it is not open yet, and tells what kind it
// is. Call it on the thread that runs Builder::run, before it; Builder::run
// then uses the display opened here.
DisplayKind open_display();

// Runs `task` as the process ends through exit_process (Quit, the last
// window closed, a fatal start-up failure), on the thread that ends it,
// before the process goes. Tasks run once, in the order they were added.
void at_exit(std::function<void()> task);

// Flushes the standard streams and ends the process without running static
// destructors or joining anything; the at_exit tasks run first.
[[noreturn]] void exit_process(int code);

// Runs the pages' scripts in the web engine's interpreter, without its
// compilers: enough for a small page, and about 10 MB less in its content
// process. The engine reads this from the environment, which its processes
// inherit: call it first in the process, before any other thread starts.
// Programs that the application opens do not inherit it.
void run_scripts_without_jit();

}  // namespace shell
