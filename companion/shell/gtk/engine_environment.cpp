#include "shell/gtk/engine_environment.hpp"

#include "shell/shell.hpp"

#include <atomic>

namespace shell {
namespace {

constexpr const char* jit_variable = "JSC_useJIT";
// Set before other threads start, read later from any.
std::atomic<bool> jit_set_here{false};

}  // namespace

void run_scripts_without_jit() {
    // A value of the user's own (for a test of the engine) is left as it is.
    if (g_getenv(jit_variable) != nullptr) return;
    g_setenv(jit_variable, "false", TRUE);
    jit_set_here = true;
}

namespace gtk {

void keep_engine_environment_out(GAppLaunchContext* context) {
    if (jit_set_here) g_app_launch_context_unsetenv(context, jit_variable);
}

}  // namespace gtk
}  // namespace shell
