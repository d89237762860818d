// The slide's key agreement and sealed messages between the companion and one
// phone: ephemeral P-256 keys, the phone's commitment to its key, an AES-256-GCM
// key from ECDH and HKDF, the two fingerprint words both sides show, and the
// messages sealed with a counter per direction. The phone page does the same in
// relay/web/seal.js; the bytes are identical.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace companion::slides {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t point_size = 65;  // an uncompressed P-256 point: 0x04, x, y
using Point = std::array<std::uint8_t, point_size>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t key_message_kind = 0x01;
inline constexpr std::uint8_t sealed_message_kind = 0x02;
inline constexpr std::size_t counter_size = 8;
inline constexpr std::size_t tag_size = 16;

}  // namespace companion::slides

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace companion::slides {

namespace detail {
struct PrivateKeyFree {
    void operator()(evp_pkey_st* key) const;
};
}  // namespace detail

// An ephemeral P-256 key pair; movable, not copyable. The private half never
// leaves it.
class KeyPair {
public:
    static std::expected<KeyPair, std::string> make();
    const Point& point() const { return point_; }
    // The ECDH shared secret (the x-coordinate) with a peer's point; nothing
    // when the point is not a valid P-256 point.
    std::expected<Key, std::string> shared_secret(std::span<const std::uint8_t> peer_point) const;

private:
    KeyPair() = default;
    std::unique_ptr<evp_pkey_st, detail::PrivateKeyFree> key_;
    Point point_{};
};

// SHA-256 of the point: what the phone sends first.
std::array<std::uint8_t, 32> commitment(std::span<const std::uint8_t> point);
// 0x01 then the point: the first message in a phone's slot.
Bytes key_message(const Point& companion);
// The two words both sides show, e.g. "blue otter".
std::string fingerprint_words(const Point& phone, const Point& companion);
std::string to_base64url(std::span<const std::uint8_t> bytes);  // no padding
// Nothing when malformed: padding, blanks, a character outside the alphabet, a
// length no encoding has, or unused bits that are not zero.
std::optional<Bytes> from_base64url(std::string_view text);

// The two word lists (256 each), the same as relay/web/words.js.
std::span<const std::string_view, 256> adjectives();
std::span<const std::string_view, 256> animals();

// What one companion shares with one phone of a session: the key and both counters.
class Channel {
public:
    // Checks the phone's point against its commitment (and that it is a valid
    // P-256 point) and agrees the key.
    static std::expected<Channel, std::string> agree(const KeyPair& companion, std::span<const std::uint8_t> phone_point,
                                                     std::span<const std::uint8_t> commit, std::string_view session,
                                                     std::string_view phone);
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&&) noexcept = default;
    ~Channel();

    const std::string& fingerprint() const { return fingerprint_; }
    // A whole slot message (0x02, point, counter, sealed 'F' + jpeg).
    Bytes seal_frame(std::span<const std::uint8_t> jpeg);
    // A whole slot message with 'S' + {"state":state}.
    Bytes seal_state(std::string_view state);
    // A phone's sealed message (the bytes of its {"sealed"} text): the state it
    // asks for ("stop"). Refuses a bad tag, a counter not above the last
    // accepted one, and malformed bytes.
    std::expected<std::string, std::string> open_phone_state(std::span<const std::uint8_t> sealed);

private:
    Channel() = default;
    Bytes seal(std::uint8_t kind, std::span<const std::uint8_t> body);

    Key key_{};
    Point companion_{};
    std::string session_;
    std::string phone_;
    std::string fingerprint_;
    std::uint64_t sent_ = 0;
    std::uint64_t accepted_ = 0;
};

// The phone's side of a channel, as relay/web/seal.js does it: for tests and
// tools that stand in for a phone.
class PhoneChannel {
public:
    struct Opened {
        enum class Kind { frame, state } kind;
        Bytes image;        // a frame's JPEG
        std::string state;  // a state's value
    };
    // `key` is the companion's key message (0x01 + point).
    static std::expected<PhoneChannel, std::string> agree(const KeyPair& phone, std::span<const std::uint8_t> key,
                                                          std::string_view session, std::string_view phone_id);
    PhoneChannel(PhoneChannel&&) noexcept = default;
    PhoneChannel& operator=(PhoneChannel&&) noexcept = default;
    ~PhoneChannel();

    const std::string& fingerprint() const { return fingerprint_; }
    const Point& companion_point() const { return companion_; }
    // A slot message sealed by the companion. Refuses a bad tag, a counter not
    // above the last accepted one, another companion's key and malformed bytes.
    std::expected<Opened, std::string> open(std::span<const std::uint8_t> slot);
    // The bytes for {"sealed": B}: counter, then 'S' + {"state":state} sealed.
    Bytes seal_state(std::string_view state);

private:
    PhoneChannel() = default;

    Key key_{};
    Point companion_{};
    std::string session_;
    std::string phone_;
    std::string fingerprint_;
    std::uint64_t sent_ = 0;
    std::uint64_t accepted_ = 0;
};

}  // namespace companion::slides
