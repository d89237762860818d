/*
 * Makes random tokens and codes, hashes and compares secrets, and reads keys and passwords from
 * files. `key_for` picks the key's path and `load_or_create` reads or writes it;
 * `read_secret_file` reads passwords under the same checks. Both first decide whether the file is
 * a systemd credential, which selects the ownership rules, then check the folder, open the file,
 * and check what was opened before reading a byte. `token` and `tag` are two forms of `mac` under
 * the loaded key. File problems come back as error text, while failing cryptography throws.
 */
#include "logic/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace relay {
namespace {

// `RAND_bytes` takes an int, so `size` must fit in one.
void fill_random(unsigned char* out, std::size_t size) {
    // Nothing sensible can be handed out without randomness.
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("the system's random number generator failed");
    }
}

// Closes its descriptor on every return path; -1 owns nothing. It must not be copied, since both
// copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// The reason is taken from `errno` as it stands at the call.
std::string system_error(const std::filesystem::path& file, std::string_view what) {
    return "cannot " + std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

// Keeps the permission and set-id bits and drops the file type: 0100640 gives "0640".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Entry tags of the POSIX ACL format. Named groups have no constant here because
// `check_credential_owner` treats every tag it does not pass over alike.
constexpr std::uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04, acl_mask = 0x10,
                         acl_other = 0x20;

// The access ACL of an open file, or the three entries its mode stands for
// when it has none.
std::expected<std::vector<AclEntry>, std::string> access_acl(int fd, const std::filesystem::path& path,
                                                             const struct stat& st) {
    // Room for the header and 64 entries; a longer list makes `fgetxattr` fail and is reported as
    // an error.
    unsigned char raw[4 + 8 * 64];
    const auto n = ::fgetxattr(fd, "system.posix_acl_access", raw, sizeof raw);
    if (n < 0) {
        // No ACL, or a file system without them, means the mode is the whole truth: 0640 becomes
        // user 6, group 4, other 0. Any other failure must not be taken for "no ACL".
        if (errno != ENODATA && errno != ENOTSUP) return std::unexpected(system_error(path, "read the access list of"));
        return std::vector<AclEntry>{{acl_user_obj, static_cast<std::uint16_t>((st.st_mode >> 6) & 7), 0},
                                     {acl_group_obj, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), 0},
                                     {acl_other, static_cast<std::uint16_t>(st.st_mode & 7), 0}};
    }
    // Little-endian whatever the machine: a version (2), then 8 bytes an entry.
    const auto le = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t v = 0;
        for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | raw[at + i];
        return v;
    };
    const auto size = static_cast<std::size_t>(n);
    // The size is tested first because `le(0, 4)` reads four bytes. Three entries make 4 + 3 * 8 =
    // 28 bytes.
    if (size < 4 || (size - 4) % 8 != 0 || le(0, 4) != 2) {
        return std::unexpected(path.string() + " has an access list this relay cannot read");
    }
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at < size; at += 8) {
        entries.push_back({static_cast<std::uint16_t>(le(at, 2)), static_cast<std::uint16_t>(le(at + 2, 2)), le(at + 4, 4)});
    }
    return entries;
}

// Whether `file` lies directly in the folder systemd hands credentials over in.
bool in_credentials_directory(const std::filesystem::path& file) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return false;
    std::error_code ec1, ec2;
    // Both paths are resolved, so a symlink or ".." in either still compares equal. A path that
    // cannot be resolved counts as no credential and falls under the state folder's rules.
    const auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(file).parent_path(), ec1);
    const auto credentials = std::filesystem::weakly_canonical(dir, ec2);
    return !ec1 && !ec2 && folder == credentials;
}

// check_credential_owner for what is open as `fd`.
std::expected<void, std::string> check_credential_fd(int fd, const std::filesystem::path& path, const struct stat& st) {
    // The ACL is read through the descriptor that `st` came from, so both describe the same file
    // even if the path is replaced meanwhile.
    auto acl = access_acl(fd, path, st);
    if (!acl) return std::unexpected(acl.error());
    return check_credential_owner(path, st, *acl, ::geteuid());
}

// Made absolute first, so that a bare file name has a parent folder to open.
std::expected<void, std::string> check_credentials_folder(const std::filesystem::path& file) {
    const auto folder = std::filesystem::absolute(file).parent_path();
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(system_error(folder, "open"));
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return std::unexpected(system_error(folder, "inspect"));
    return check_credential_fd(dir.fd, folder, st);
}

// Whether the open `file` may hold a secret: a regular file that only the
// relay's user (or, handed over by systemd, root and that user) may read.
std::expected<void, std::string> check_secret_file(int fd, const std::filesystem::path& file, const struct stat& st,
                                                   bool credential) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
    // The mode is not tested for credentials: with an ACL its group bits show the mask, so a file
    // opened to the relay's user alone may look group-readable.
    if (credential) return check_credential_fd(fd, file, st);
    if (auto owner = check_state_owner(file, st); !owner) return std::unexpected(owner.error());
    // `check_state_owner` refuses only writing by others. Mode 0640 passes there and is refused
    // here, since 0640 & 077 is 040.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(file.string() + " can be read by other users; make it private with chmod 600");
    }
    return {};
}

}  // namespace

// A root-owned file with read entries for its owner and for user `me`, and nothing for group and
// others, passes.
std::expected<void, std::string> check_credential_owner(const std::filesystem::path& path, const struct ::stat& st,
                                                        const std::vector<AclEntry>& acl, uid_t me) {
    if (st.st_uid != 0 && st.st_uid != me) {
        return std::unexpected(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                               ") than root or the relay's (uid " + std::to_string(me) + ")");
    }
    for (const auto& entry : acl) {
        // The owner is root or the relay; the mask only narrows the entries below.
        if (entry.tag == acl_user_obj || entry.tag == acl_mask) continue;
        if (entry.tag == acl_user && (entry.id == me || entry.id == 0)) continue;
        // An entry without permissions grants nothing and is let through. Since the mask is
        // ignored, a group entry with permissions is refused even where the mask would cancel
        // them.
        if (entry.perm != 0) {
            return std::unexpected(path.string() + " can be read or written by others than root and the relay's user; "
                                   "hand it over with mode 0600 or 0400");
        }
    }
    return {};
}

// Root's files are refused too, unless the relay runs as root. Reading by others is allowed at
// this point: a folder with mode 0755 passes, one with 0775 does not.
std::expected<void, std::string> check_state_owner(const std::filesystem::path& path, const struct ::stat& st) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return std::unexpected(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                               ") than the relay's (uid " + std::to_string(me) + "); give it to that user with chown");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const bool folder = S_ISDIR(st.st_mode);
        return std::unexpected(path.string() + " can be written by other users (mode " + octal_mode(st.st_mode) +
                               "); make it private with chmod " + (folder ? "700" : "600"));
    }
    return {};
}

std::expected<void, std::string> check_state_folder(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    // A bare file name has no parent path and lies in the working directory.
    if (folder.empty()) folder = ".";
    struct stat st {};
    // `stat` follows symlinks, so the folder a link leads to is the one judged.
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(system_error(folder, "inspect"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
    return check_state_owner(folder, st);
}

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact length without padding: 1 byte gives 2 characters, 2 give 3, and 32 give 43.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two left-over bytes are padded with zero bits, and only the characters that carry
    // data are written. The single byte 0xFF becomes "_w".
    if (const std::size_t rest = size - i; rest > 0) {
        unsigned v = unsigned{data[i]} << 16;
        if (rest == 2) v |= unsigned{data[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    fill_random(raw.data(), raw.size());
    auto token = base64url(raw.data(), raw.size());
    // The raw bytes are wiped before their memory is freed; the returned token is the only copy
    // left here.
    OPENSSL_cleanse(raw.data(), raw.size());
    return token;
}

std::string random_code() {
    // Rejection sampling keeps every character equally likely.
    constexpr unsigned n = code_alphabet.size();
    // The largest multiple of `n` within a byte's 256 values. An alphabet of 30 characters would
    // give 240; bytes from 240 up would otherwise favour the first 16 characters.
    constexpr unsigned limit = 256 - 256 % n;
    std::string code;
    // Rejected bytes can leave a batch short, so new ones are drawn until the code is full.
    while (code.size() < code_length) {
        unsigned char buffer[16];
        fill_random(buffer, sizeof buffer);
        for (unsigned char b : buffer) {
            if (b < limit && code.size() < code_length) code += code_alphabet[b % n];
        }
    }
    return code;
}

// "ab-12 cd" becomes "AB12CD". Neither the length nor the alphabet is checked, so other characters
// pass through.
std::string normalise_code(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (char c : typed) {
        // The character functions are undefined for negative values, which a plain `char` beyond
        // ASCII may have.
        const auto u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '-') continue;
        out += static_cast<char>(std::toupper(u));
    }
    return out;
}

Digest digest(std::string_view secret) {
    // Fetched once: looking SHA-256 up by name on every call costs more than
    // hashing a token (every poll and command hashes one).
    static const std::unique_ptr<EVP_MD, MdFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    Digest out{};
    unsigned int size = 0;
    // If the one fetch failed, the pointer stays null and every call throws.
    if (!sha256 || EVP_Digest(secret.data(), secret.size(), out.data(), &size, sha256.get(), nullptr) != 1 ||
        size != out.size()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

// Takes the same time wherever the digests differ, so timing does not show how much of a guess was
// right.
bool same_digest(const Digest& a, const Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// This key is not written anywhere, so what is derived from it cannot be derived again once the
// key is gone.
SessionKey SessionKey::generate() {
    SessionKey key;
    fill_random(key.key_.data(), key.key_.size());
    return key;
}

std::expected<SessionKey, std::string> SessionKey::load_or_create(const std::filesystem::path& file) {
    // Systemd hands a credential over to root with an ACL for the service's
    // user (or, in older versions, owned by that user), in a folder of its own.
    const bool credential = in_credentials_directory(file);
    if (auto folder = credential ? check_credentials_folder(file) : check_state_folder(file); !folder) {
        return std::unexpected(folder.error());
    }
    SessionKey key;
    // Two relays starting at once may both find no key; O_EXCL lets one of
    // them write it and the other read it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // `O_NOFOLLOW` makes a symlink in the file's place an error rather than a missing key.
        Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
        if (in.fd >= 0) {
            struct stat st {};
            if (::fstat(in.fd, &st) != 0) return std::unexpected(system_error(file, "inspect"));
            if (auto mine = check_secret_file(in.fd, file, st, credential); !mine) return std::unexpected(mine.error());
            // Tested before reading, so a truncated or foreign file is never used as a key.
            if (st.st_size != static_cast<off_t>(size)) {
                return std::unexpected(file.string() + " does not hold a key of " + std::to_string(size) + " bytes");
            }
            std::size_t got = 0;
            while (got < size) {
                const auto n = ::read(in.fd, key.key_.data() + got, size - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::unexpected(system_error(file, "read"));
                got += static_cast<std::size_t>(n);
            }
            return key;
        }
        // Only a missing file leads on to making a key; one that exists but cannot be opened must
        // not be replaced.
        if (errno != ENOENT) return std::unexpected(system_error(file, "open"));
        if (credential) return std::unexpected(file.string() + " was not handed over (LoadCredential)");

        fill_random(key.key_.data(), key.key_.size());
        // The mode is given at creation, so the file is never open to others, not even briefly.
        Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (out.fd < 0) {
            // Another relay made the file since the open above; the second attempt reads that key,
            // and the one drawn here is overwritten.
            if (errno == EEXIST) continue;
            return std::unexpected(system_error(file, "create"));
        }
        std::size_t put = 0;
        while (put < size) {
            const auto n = ::write(out.fd, key.key_.data() + put, size - put);
            if (n < 0 && errno == EINTR) continue;
            // A partial key is removed, since it would fail the size check at every later start.
            if (n <= 0) {
                ::unlink(file.c_str());
                return std::unexpected(system_error(file, "write"));
            }
            put += static_cast<std::size_t>(n);
        }
        // The key is handed out only once it is flushed to disk; otherwise a crash could lose a
        // key already in use.
        if (::fsync(out.fd) != 0) {
            ::unlink(file.c_str());
            return std::unexpected(system_error(file, "write"));
        }
        return key;
    }
    // Reached when both attempts found no file to open and yet one in the way of creating it.
    return std::unexpected(file.string() + " keeps changing while it is read");
}

SessionKey::~SessionKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The NUL keeps ("a", "bc") and ("ab", "c") apart, which would otherwise both be "abc". It works
// as long as no purpose contains a NUL itself.
Digest SessionKey::mac(std::string_view purpose, std::string_view text) const {
    // purpose, a NUL, then the text: no purpose is a prefix of another's input.
    std::string input;
    input.reserve(purpose.size() + 1 + text.size());
    input.append(purpose).push_back('\0');
    input.append(text);
    Digest out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &length) == nullptr ||
        length != out.size()) {
        throw std::runtime_error("HMAC-SHA256 is not available");
    }
    return out;
}

// The same key, purpose and id always give the same token, so it can be made again instead of
// being stored, also by another relay with the same key.
std::string SessionKey::token(std::string_view purpose, std::string_view id) const {
    const Digest m = mac(purpose, id);
    return base64url(m.data(), m.size());
}

// The first 8 bytes of the MAC, highest first, so the number is the same on every machine.
std::uint64_t SessionKey::tag(std::string_view purpose, std::string_view text) const {
    const Digest m = mac(purpose, text);
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | m[i];
    return t;
}

// A key file takes precedence, and the state folder is then neither made nor looked at.
std::expected<SessionKey, std::string> key_for(const std::filesystem::path& key_file,
                                               const std::filesystem::path& state_dir) {
    if (!key_file.empty()) return SessionKey::load_or_create(key_file);
    if (state_dir.empty()) return std::unexpected("no key file and no state folder to keep the key in");
    std::error_code ec;
    // True only when the folder was made just now, so the permissions of an existing one are left
    // to the checks in `load_or_create`.
    if (std::filesystem::create_directories(state_dir, ec)) {
        std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    if (ec) return std::unexpected("cannot make the state folder " + state_dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(state_dir, ec)) return std::unexpected(state_dir.string() + " is not a folder");
    return SessionKey::load_or_create(state_dir / "key");
}

// Only finds the file; its owner and access are checked when it is read. A file that cannot be
// looked up counts as not handed over.
std::optional<std::filesystem::path> handed_credential(std::string_view name) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    auto file = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    return file;
}

// Unlike `load_or_create`, a missing file is an error here and nothing is created.
std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& file) {
    const bool credential = in_credentials_directory(file);
    if (auto folder = credential ? check_credentials_folder(file) : check_state_folder(file); !folder) {
        return std::unexpected(folder.error());
    }
    Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return std::unexpected(system_error(file, "open"));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(system_error(file, "inspect"));
    if (auto mine = check_secret_file(in.fd, file, st, credential); !mine) return std::unexpected(mine.error());
    constexpr std::size_t longest = 4096;
    std::string text;
    char buffer[512];
    for (;;) {
        const auto n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error(file, "read"));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each piece, so an endless or growing file cannot fill memory. The limit
        // counts the line break too.
        if (text.size() > longest) {
            OPENSSL_cleanse(text.data(), text.size());
            return std::unexpected(file.string() + " is longer than a password (" + std::to_string(longest) + " bytes)");
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    // Editors end a file with a line break; the password is the line before it.
    if (text.ends_with('\n')) text.pop_back();
    // At most one line break goes: "pw\r\n" gives "pw", but "pw\n\n" keeps one "\n". Other spaces
    // belong to the password.
    if (text.ends_with('\r')) text.pop_back();
    // Tested after trimming, so a file with just a line break counts as empty.
    if (text.empty()) return std::unexpected(file.string() + " is empty");
    return text;
}

}  // namespace relay
