// The environment that the application sets for its web engine's processes,
// kept from the programs it opens.
#pragma once

#include <gio/gio.h>

namespace shell::gtk {

// Takes out of `context` every variable that the application set for its engine.
void keep_engine_environment_out(GAppLaunchContext* context);

}  // namespace shell::gtk
