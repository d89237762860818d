// Lines for the log about refused requests, few enough that a flood cannot
// fill a disk: the first event of a kind from a client in each interval is
// written, the others are counted and the count written with the next line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

class AuditLog {
public:
    // At most `max_keys` clients tracked per kind and interval; events of
    // further clients are counted under one key of their kind.
    explicit AuditLog(std::uint64_t interval_ms = 60'000, std::size_t max_keys = 32);

    // The line to write for an event of `kind` ("wrong pairing code", ...)
    // from `client`, or nothing when it is only counted. Neither may hold a secret.
    std::optional<std::string> note(std::string_view kind, std::string_view client, std::uint64_t now);

private:
    struct Entry {
        std::uint64_t start_ms = 0;
        std::uint64_t unwritten = 0;  // events since the line that opened the interval
    };
    struct Opened {
        std::string key;
        std::uint64_t start_ms = 0;
    };
    void expire(std::uint64_t now);

    std::uint64_t interval_ms_;
    std::size_t max_keys_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<Opened> opened_;
    // Counted events whose key was forgotten before another line of it was written.
    std::uint64_t unwritten_elsewhere_ = 0;
};

}  // namespace relay
