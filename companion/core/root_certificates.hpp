// The root certificates that relay connections are verified against, built
// into the program; the system's own trust store is never read.
#pragma once

#include <string_view>

namespace companion {

// PEM text of every built-in root certificate.
std::string_view built_in_roots();

}  // namespace companion
