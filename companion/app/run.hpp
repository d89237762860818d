// Start-up: assembles the application and runs it until the process ends.
#pragma once

#include "core/keyboard_backend.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <string>

namespace companion::app {

using ContextFactory = std::function<std::expected<shell::Context, std::string>()>;

struct Assembly {
    ContextFactory make_context;
    shell::CommandHandler handler;
    shell::SetupHook setup;
    // Create the relay session while the window starts, for the page's first
    // start_session (the product page asks for one at once).
    bool early_session = false;
    // The product page is small: its scripts need no compiler (see
    // shell::run_scripts_without_jit).
    bool scripts_without_jit = false;
};

// The product's assembly: the build-time context, the four commands and the tray.
Assembly product_assembly();

// Does not return on any normal path: the process ends with the exit code of
// the request that ends it (0 for Quit and for closing the last window), or
// with 101 and one line on stderr when start-up fails.
void run();
void run(Assembly assembly);

// The keyboard's kind of display for the shell's.
keyboard::DisplayServer display_server(shell::DisplayKind display);

// Runs `make_context` on a thread of its own with an 8 MiB stack and waits for it.
std::expected<shell::Context, std::string> create_context_on_thread(const ContextFactory& make_context);

}  // namespace companion::app
