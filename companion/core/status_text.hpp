// HTTP status codes as the one-line texts that failures carry.
#pragma once

#include <string>

namespace companion {

// 200 to 299 inclusive.
bool is_success_status(long code);

// The code, one blank and its standard reason phrase ("404 Not Found"), or
// "<unknown status code>" in place of the phrase for a code that has none.
std::string status_text(long code);

}  // namespace companion
