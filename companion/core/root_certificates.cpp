/*
 * Hands out a view of the embedded PEM text, copying nothing.
 */
#include "core/root_certificates.hpp"

#include "built_in_roots.hpp"

namespace companion {

std::string_view built_in_roots() { return embedded::built_in_roots; }

}  // namespace companion
