// The sessions a relay has handed out, kept in a file so that a relay that is
// restarted (or killed and started again) knows them again and their
// companions and phones carry on. The file holds no secret: tokens are derived
// from the relay's key, and a pairing code is kept only as its keyed tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace relay {

struct JournalEntry {
    std::string id;
    std::uint64_t expires_at = 0;
    std::uint64_t code_tag = 0;
    // Phones its code paired: a pairing writes the session's line again.
    std::uint32_t pairings = 0;

    bool operator==(const JournalEntry&) const = default;
};

// One line per session, appended when the session is made; rewritten whole,
// through a new file renamed over the old one, when it has grown stale.
class Journal {
public:
    // Opens `file`, made with mode 0600 when missing, and reads the entries it
    // holds: in the order written, lines that cannot be read (a line cut short
    // by a crash) left out, a later line for the same session replacing an
    // earlier one. The file is then rewritten with just those entries.
    static std::expected<Journal, std::string> open(const std::filesystem::path& file,
                                                     std::vector<JournalEntry>& entries);

    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Adds one entry with a single write; false when it could not be written.
    bool append(const JournalEntry& entry);
    // Replaces the file's contents with `entries`; false (and the old file
    // kept) when that failed.
    bool rewrite(const std::vector<JournalEntry>& entries);
    // Lines in the file, live or not: tells when a rewrite is worth it.
    std::size_t lines() const { return lines_; }
    const std::filesystem::path& file() const { return file_; }

private:
    Journal(std::filesystem::path file, int fd, std::size_t lines);

    std::filesystem::path file_;
    int fd_ = -1;
    std::size_t lines_ = 0;
};

}  // namespace relay
