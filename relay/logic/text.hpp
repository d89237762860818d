// Small readers of text that the relay's options, requests and Redis address share.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The whole of `text` as a decimal number within [min, max], or nothing.
template <class T>
std::optional<T> parse_number(std::string_view text, T min, T max) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

// `in` with every %XX turned into its byte (and, in a query string, every '+'
// into a space); nothing when a % is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space);

}  // namespace relay
