// Identifiers, tokens and pairing codes, and how tokens are compared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace relay {

// `bytes` bytes from the operating system's CSPRNG, as unpadded base64url.
std::string random_token(std::size_t bytes);

// Letters and digits that cannot be mistaken for one another when read off a
// screen: no 0/O, 1/I/L. Eight of them make 31^8 codes: enough that the
// relay-wide budget of wrong codes (pair_failure_budget()) is too large for a
// few addresses to spend, while a guessed code stays as unlikely as it must.
inline constexpr std::string_view code_alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t code_length = 8;

// A pairing code of `code_length` characters drawn uniformly from `code_alphabet`.
std::string random_code();

// Upper case, blanks and hyphens removed: what a person typing a code means.
std::string normalise_code(std::string_view typed);

using Digest = std::array<unsigned char, 32>;

// SHA-256 of a secret. Tokens are kept and compared as digests, so that a
// comparison always runs over two values of the same length.
Digest digest(std::string_view secret);

// Constant-time equality of two digests.
bool same_digest(const Digest& a, const Digest& b);

std::string base64url(const unsigned char* data, std::size_t size);

// Refuses a part of the relay's state (its folder, key or journal) that
// someone else could have written or replaced: owned by another user than the
// relay's effective user, or writable by its group or by others. `st` is what
// stat or fstat found for `path`; the error says which and how to mend it.
std::expected<void, std::string> check_state_owner(const std::filesystem::path& path, const struct ::stat& st);
// The same for the folder that holds `file`.
std::expected<void, std::string> check_state_folder(const std::filesystem::path& file);

// One entry of a POSIX access ACL, as the kernel keeps it
// (system.posix_acl_access): ACL_USER_OBJ 0x01, ACL_USER 0x02,
// ACL_GROUP_OBJ 0x04, ACL_GROUP 0x08, ACL_MASK 0x10, ACL_OTHER 0x20.
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;  // r 4, w 2, x 1
    std::uint32_t id = 0;    // the uid or gid of ACL_USER and ACL_GROUP
};

// Refuses a file or folder that systemd handed over as a credential
// ($CREDENTIALS_DIRECTORY) unless only root and the relay's user `me` have
// any access to it: owned by either of them, and every other entry of its
// access ACL (`acl`, or the group and other bits of its mode when it has
// none) empty. Systemd gives such a file to root and lets the service's user
// read it through an ACL, or gives it to that user.
std::expected<void, std::string> check_credential_owner(const std::filesystem::path& path, const struct ::stat& st,
                                                        const std::vector<AclEntry>& acl, uid_t me);

// The relay's secret key. Every token is an HMAC-SHA256 of the session id
// under it, so a relay that knows the key and the id can check a token again
// after a restart without ever having stored the token.
class SessionKey {
public:
    static constexpr std::size_t size = 32;

    // A fresh key that lives as long as the process.
    static SessionKey generate();
    // The key kept in `file`: read when the file exists, otherwise made and
    // written with mode 0600. A file that other users may read, that is not a
    // key, or that fails check_state_owner (it or its folder) is refused;
    // in $CREDENTIALS_DIRECTORY, check_credential_owner applies instead.
    static std::expected<SessionKey, std::string> load_or_create(const std::filesystem::path& file);

    SessionKey(const SessionKey&) = default;
    SessionKey& operator=(const SessionKey&) = default;
    ~SessionKey();

    // The token for `purpose` ("companion", "phone") of session `id`, as unpadded base64url.
    std::string token(std::string_view purpose, std::string_view id) const;
    // A 64-bit keyed tag of `text`: lets a pairing code be found again without keeping it.
    std::uint64_t tag(std::string_view purpose, std::string_view text) const;

private:
    SessionKey() = default;
    Digest mac(std::string_view purpose, std::string_view text) const;

    std::array<unsigned char, size> key_{};
};

// The relay's key, read by every part of it that needs one: `key_file` when
// given, or else "key" in `state_dir`, the folder made, private to its owner,
// when missing. Refused when neither is given (see SessionKey::load_or_create
// for what else is refused).
std::expected<SessionKey, std::string> key_for(const std::filesystem::path& key_file,
                                               const std::filesystem::path& state_dir);

// A secret other than the key, such as Redis's password: the text of `file`
// without a final line break. Refused on the same grounds as a key file (see
// SessionKey::load_or_create), and when empty; never made.
std::expected<std::string, std::string> read_secret_file(const std::filesystem::path& file);

// The credential `name` that systemd handed over in $CREDENTIALS_DIRECTORY
// (LoadCredential), when there is one.
std::optional<std::filesystem::path> handed_credential(std::string_view name);

}  // namespace relay
