/*
 * Keeps the list of sessions as text, one header line and then one line per entry, behind a single
 * descriptor opened for appending. Opening reads the whole file, folds repeated ids into their
 * latest line and writes the result back at once, so appends start from a compact file. A rewrite
 * builds a second file beside the first, renames it into place and moves the descriptor over to
 * it. The line writer and the line parser must change together, because a line the parser refuses
 * is dropped without an error at the next opening.
 */
#include "logic/journal.hpp"

#include "logic/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace relay {
namespace {

// Compared byte for byte, newline included, when a file is opened. Changing it makes the journals
// already on disk be refused.
constexpr std::string_view header = "vavezev-relay sessions 1\n";

// The reason is errno as it stands at the call. In open() the message is built before the
// journal's destructor closes the descriptor, which could change errno.
std::string failure(std::string_view what, const std::filesystem::path& file) {
    return "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

// A write may take only part of the bytes, so the rest is tried again. On false, some of them may
// already be in the file.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Neither space nor newline is allowed, since they separate fields and lines. line_of() does not
// check this, so an entry's id must already fit.
bool is_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// "<id> <expires_at> <code tag in 16 hex digits>", and " <pairings>" once
// the code paired a phone.
std::string line_of(const JournalEntry& e) {
    char tag[16];
    static constexpr char hex[] = "0123456789abcdef";
    // Highest four bits first: the shift runs from 60 down to 0, so a tag of 42 becomes fourteen
    // zeros and "2a". parse_line() insists on this fixed width.
    for (int i = 0; i < 16; ++i) tag[i] = hex[(e.code_tag >> (60 - 4 * i)) & 0xF];
    std::string line = e.id;
    line += ' ';
    line += std::to_string(e.expires_at);
    line += ' ';
    line.append(tag, sizeof tag);
    if (e.pairings != 0) {
        line += ' ';
        line += std::to_string(e.pairings);
    }
    line += '\n';
    return line;
}

// All or nothing: "abc 1700 000000000000002a 2" gives id abc, expiry 1700, tag 42 and 2 pairings,
// while any field that does not fit refuses the line.
std::optional<JournalEntry> parse_line(std::string_view line) {
    const auto a = line.find(' ');
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    JournalEntry e;
    const auto id = line.substr(0, a);
    const auto expires = line.substr(a + 1, b - a - 1);
    auto tag = line.substr(b + 1);
    std::string_view pairings;
    if (const auto c = tag.find(' '); c != std::string_view::npos) {
        pairings = tag.substr(c + 1);
        tag = tag.substr(0, c);
        const auto r = std::from_chars(pairings.data(), pairings.data() + pairings.size(), e.pairings);
        // from_chars stops at the first character it cannot use and still reports success, so the
        // end pointer is what refuses "3x" or a further field.
        if (pairings.empty() || r.ec != std::errc{} || r.ptr != pairings.data() + pairings.size()) return std::nullopt;
    }
    if (!is_id(id) || expires.empty() || tag.size() != 16) return std::nullopt;
    const auto r1 = std::from_chars(expires.data(), expires.data() + expires.size(), e.expires_at);
    if (r1.ec != std::errc{} || r1.ptr != expires.data() + expires.size()) return std::nullopt;
    const auto r2 = std::from_chars(tag.data(), tag.data() + tag.size(), e.code_tag, 16);
    if (r2.ec != std::errc{} || r2.ptr != tag.data() + tag.size()) return std::nullopt;
    e.id = std::string(id);
    return e;
}

std::expected<std::string, std::string> read_whole(int fd, const std::filesystem::path& file) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(failure("read", file));
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

Journal::Journal(std::filesystem::path file, int fd, std::size_t lines)
    : file_(std::move(file)), fd_(fd), lines_(lines) {}

Journal::Journal(Journal&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)), lines_(other.lines_) {}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        file_ = std::move(other.file_);
        fd_ = std::exchange(other.fd_, -1);
        lines_ = other.lines_;
    }
    return *this;
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Journal, std::string> Journal::open(const std::filesystem::path& file,
                                                  std::vector<JournalEntry>& entries) {
    entries.clear();
    if (auto folder = check_state_folder(file); !folder) return std::unexpected(folder.error());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(failure("open", file));
    // Owns the descriptor from here on, so each early return below closes it.
    Journal journal(file, fd, 0);

    // The checks look at the opened descriptor, not the path, so they concern the very file that
    // is read below.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(failure("inspect", file));
    if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
    if (auto owner = check_state_owner(file, st); !owner) return std::unexpected(owner.error());
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(file.string() + " can be read by other users; make it private with chmod 600");
    }

    const auto text = read_whole(fd, file);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    // An empty file passes, as O_CREAT may just have made it; the rewrite below gives it its
    // header.
    if (!rest.empty() && !rest.starts_with(header)) {
        return std::unexpected(file.string() + " is not a session journal of this relay");
    }
    if (!rest.empty()) rest.remove_prefix(header.size());

    std::unordered_map<std::string, std::size_t> at;  // id -> index in entries
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // A last line without its newline was cut short while being written.
        if (end == std::string_view::npos) break;
        if (auto e = parse_line(rest.substr(0, end))) {
            if (const auto it = at.find(e->id); it != at.end()) {
                // The later line takes the earlier one's place, so A, B, A again leaves the newer
                // A first and B second.
                entries[it->second] = std::move(*e);
            } else {
                at.emplace(e->id, entries.size());
                entries.push_back(std::move(*e));
            }
        }
        rest.remove_prefix(end + 1);
    }
    if (!journal.rewrite(entries)) return std::unexpected(failure("rewrite", file));
    return journal;
}

bool Journal::append(const JournalEntry& entry) {
    // One write of one short line to a file opened for appending: a reader
    // after a crash finds the line whole or not at all (or cut short, which
    // open() skips).
    if (!write_all(fd_, line_of(entry))) return false;
    ++lines_;
    return true;
}

bool Journal::rewrite(const std::vector<JournalEntry>& entries) {
    std::string text(header);
    for (const auto& e : entries) text += line_of(e);

    auto fresh = file_;
    fresh += ".new";
    ::unlink(fresh.c_str());
    // O_EXCL refuses an existing name, hence the unlink before it. O_APPEND matters because
    // append() goes on using this descriptor.
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The contents are flushed before the rename, so the journal's name is not given to a file
    // still unwritten. On failure fd_ still belongs to the old file.
    if (!write_all(fd, text) || ::fsync(fd) != 0 || ::rename(fresh.c_str(), file_.c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return false;
    }
    // After the rename the old descriptor refers to a file without a name, and lines appended
    // there would be lost.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    lines_ = entries.size();
    return true;
}

}  // namespace relay
