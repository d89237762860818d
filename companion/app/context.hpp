// The application's build-time configuration: identity, the window "main",
// the page's policy and the packaged page.
#pragma once

#include "shell/context.hpp"

#include <expected>
#include <string>

// The packaged page; each executable links the table generated for it.
extern const shell::AssetTable packaged_page;

namespace companion::app {

// The content security policy before the shell adds the script hash sources.
std::string content_security_policy();

// Builds the application context from the build-time configuration.
std::expected<shell::Context, std::string> make_context();

}  // namespace companion::app
