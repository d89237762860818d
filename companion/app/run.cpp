#include "app/run.hpp"

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/sharing.hpp"
#include "app/tray.hpp"
#include "core/keyboard.hpp"
#include "core/keyboard_backend.hpp"
#include "core/proxy.hpp"
#include "core/runtime.hpp"
#include "core/session.hpp"
#include "shell/opener.hpp"

#include <pthread.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace companion::app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
    std::cerr << text << '\n';
    shell::exit_process(101);
}

struct ContextJob {
    const ContextFactory* make_context;
    std::optional<std::expected<shell::Context, std::string>> result;
};

void* create_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "ctx-create");
    try {
        job->result = (*job->make_context)();
    } catch (const std::exception& error) {
        job->result = std::unexpected(std::string(error.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

}  // namespace

keyboard::DisplayServer display_server(shell::DisplayKind display) {
    switch (display) {
    case shell::DisplayKind::x11: return keyboard::DisplayServer::x11;
    case shell::DisplayKind::wayland: return keyboard::DisplayServer::wayland;
    case shell::DisplayKind::none:
    case shell::DisplayKind::other: break;
    }
    return keyboard::DisplayServer::other;
}

std::expected<shell::Context, std::string> create_context_on_thread(const ContextFactory& make_context) {
    ContextJob job{&make_context, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, create_context, &job);
    pthread_attr_destroy(&attributes);
    if (failed) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
    pthread_join(thread, nullptr);
    if (!job.result) return std::unexpected(std::string("the context thread gave no result"));
    return std::move(*job.result);
}

Assembly product_assembly() {
    return {
        .make_context = make_context,
        .handler = [](shell::App& app, std::string_view command, std::string_view args, shell::CommandReply reply) {
            return handle_command(app, command, args, std::move(reply));
        },
        .setup = setup_tray,
        .early_session = true,
        .scripts_without_jit = true,
    };
}

void run() { run(product_assembly()); }

void run(Assembly assembly) {
    // First: it goes into the environment, before any thread starts.
    if (assembly.scripts_without_jit) shell::run_scripts_without_jit();
    // Key strokes take the path of the display the windows are on, so the
    // display is opened before the keyboard is made. Without one, the
    // builder below fails as it always has.
    const shell::DisplayKind display = shell::open_display();
    // On Wayland the keyboard's portal session also carries the screen.
    const auto keyboard_backend = keyboard::backend_for(display_server(display));
    const auto keyboard = std::make_shared<Keyboard>(keyboard_backend);
    shell::at_exit([keyboard] { keyboard->close(); });

    // Before any worker may ask for the desktop's proxy (the early session's,
    // the page's poll task).
    prepare_desktop_proxy();

    shell::Builder builder;
    auto state = std::make_shared<RelayState>();
    auto runtime = thread_runtime();
    // The relay session is created while GTK and the web engine start.
    if (assembly.early_session) begin_early_session(*state, runtime);
    auto sessions = state;
    builder.manage(std::move(state));
    builder.manage(std::move(runtime));
    builder.manage(keyboard);
    builder.plugin(std::make_shared<shell::OpenerPlugin>());
    // A grant that the desktop's dialog gives after "Enable" has been
    // answered, or a grant the desktop ends, is told to the page as an event
    // of its own, so that it checks the panel again.
    builder.setup([keyboard, keyboard_backend, sessions, display, setup = std::move(assembly.setup)](shell::App& app) {
        // Before the page can start a session: each session shares its slides.
        sessions->share_slides(
            share_maker(std::make_shared<SharingTooltip>(app), screen_opener(display, keyboard_backend)));
        keyboard->on_access_change([handle = app_handle(app)](bool granted) {
            handle->emit(keyboard_access_event, keyboard_access_json(granted));
        });
        return setup(app);
    });
    builder.invoke_handler(std::move(assembly.handler));

    auto context = create_context_on_thread(assembly.make_context);
    if (!context) fatal("failed to create the generated application context: " + context.error());

    if (auto ran = builder.run(std::move(*context)); !ran) {
        fatal("error while running Redivivi Vavezev: " + ran.error());
    }
}

}  // namespace companion::app
