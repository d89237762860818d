// How the steps of the sessions and of the slides answer: through a
// completion, with what they found or why their store could not be reached.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace relay {

struct Unavailable {
    std::string why;  // for the log; never a secret
};

template <class T>
using Answer = std::move_only_function<void(std::expected<T, Unavailable>)>;

}  // namespace relay
