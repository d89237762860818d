/*
 * Agrees an AES-256-GCM key with one phone from a P-256 exchange, then seals and opens the
 * numbered messages that pass between the two ends. Channel and PhoneChannel feed the same secret,
 * points, session and phone id into the same helpers, so a difference in one of them gives two
 * keys and the first message fails its tag. A sealed message carries its counter in clear; the
 * nonce and the associated data are rebuilt from that counter on both ends. Each end raises its
 * own sending counter before use and moves its receiving counter after the tag checks. Input from
 * the other end that does not fit comes back as an error value, while a failing hash, key
 * derivation or cipher throws.
 */
#include "core/slide_seal.hpp"

#include "core/slide_words.hpp"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace companion::slides {

// Defined here because the header only declares `evp_pkey_st`, without OpenSSL's headers.
void detail::PrivateKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

// The free function is a template argument, so the deleter is an empty type that is
// default-constructed and a unique_ptr needs no function pointer beside its handle.
template <auto free_fn>
struct Free {
    template <typename T>
    void operator()(T* handle) const {
        free_fn(handle);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Free<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Free<EVP_CIPHER_free>>;

using Digest = std::array<std::uint8_t, 32>;
// Four bytes of direction and eight of counter. It is also OpenSSL's default IV length for GCM,
// which is why no length is set before the init calls.
constexpr std::size_t nonce_size = 12;
// Both directions use one key and both count from 1, so these numbers keep the nonces of the two
// apart.
constexpr std::uint32_t companion_to_phone = 1;
constexpr std::uint32_t phone_to_companion = 2;

// One direction in its two forms: the number goes into the nonce, the name into the associated
// data. Sealer and opener must pass the same one.
struct Way {
    std::uint32_t direction;
    std::string_view name;
};
constexpr Way c2p{companion_to_phone, "c2p"};
constexpr Way p2c{phone_to_companion, "p2c"};

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 of the parts one after another. Only fails when OpenSSL cannot
// allocate, which is not a state to go on from.
Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
    Digest out{};
    unsigned size = 0;
    // Once `ok` is false no later OpenSSL call runs, so a null context is not used. Parts are
    // hashed without separators; the callers pass fixed labels and fixed-size points, so where one
    // part ends is not in doubt.
    bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 && size == out.size();
    if (!ok) throw std::runtime_error("SHA-256 is not available");
    return out;
}

// Looks at the form only, not at whether the point lies on the curve. The size comes first so that
// an empty span is not indexed.
bool is_uncompressed(std::span<const std::uint8_t> point) {
    return point.size() == point_size && point[0] == 0x04;
}

// The peer's point as a public key; nothing unless it lies on P-256.
PkeyPtr public_key(std::span<const std::uint8_t> point) {
    if (!is_uncompressed(point)) return {};
    // OSSL_PARAM takes pointers to non-const data and does not copy it, so these local copies must
    // live until the fromdata call is done. A length of 0 makes OpenSSL measure the string itself.
    char group[] = "P-256";
    Bytes encoded(point.begin(), point.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return {};
    // Owned before the check, so that a refused point is freed on the early return.
    PkeyPtr key{raw};
    PkeyCtxPtr check{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
    // The point must pass before a private key is combined with it: a result computed with a point
    // off the curve could reveal something of that key.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return {};
    return key;
}

// No mode is set, so OpenSSL runs both HKDF steps, extract and then expand.
Key hkdf(const Key& secret, const Digest& salt, std::string_view info) {
    KdfPtr kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
    KdfCtxPtr ctx{kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr};
    char digest[] = "SHA256";
    Key in = secret;
    Digest salt_copy = salt;
    std::string info_copy(info);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, in.data(), in.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
        OSSL_PARAM_construct_end(),
    };
    Key out{};
    bool ok = ctx && EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
    // Wiped before the result is looked at, so the copy of the secret is gone on the throwing path
    // too.
    OPENSSL_cleanse(in.data(), in.size());
    if (!ok) throw std::runtime_error("HKDF-SHA-256 is not available");
    return out;
}

// The key for this pair of points, session and phone, from the shared secret.
Key channel_key(const Key& secret, const Point& phone, const Point& companion, std::string_view session,
                std::string_view phone_id) {
    // For session "s1" and phone "p2" the info is "vavezev slides 1|s1|p2". The salt is the hash
    // of the phone's point followed by the computer's; both ends must keep that order or their
    // keys differ.
    std::string info = "vavezev slides 1|";
    info.append(session).append("|").append(phone_id);
    return hkdf(secret, sha256({phone, companion}), info);
}

// Direction and counter, both big-endian. Direction 1 with counter 258 gives 00 00 00 01, then 00
// 00 00 00 00 00 01 02. A pair of direction and counter must be used once per key, since GCM loses
// its protection when a nonce repeats.
std::array<std::uint8_t, nonce_size> nonce(Way way, std::uint64_t counter) {
    std::array<std::uint8_t, nonce_size> iv{};
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(way.direction >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return iv;
}

// Authenticated but not sent: the opener builds it from what it knows. Counter 7 to phone "p2" in
// session "s1" gives "vavezev slide 1|c2p|s1|p2|7", so a message moved to another phone, session
// or direction fails its tag.
std::string associated_data(Way way, std::string_view session, std::string_view phone, std::uint64_t counter) {
    std::string ad = "vavezev slide 1|";
    ad.append(way.name).append("|").append(session).append("|").append(phone).append("|");
    ad += std::to_string(counter);
    return ad;
}

// Big-endian, as read_counter() expects it.
void put_counter(Bytes& out, std::uint64_t counter) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(counter >> (56 - 8 * i)));
}

// Needs at least `counter_size` bytes, which the callers check first; bytes after those are
// ignored.
std::uint64_t read_counter(std::span<const std::uint8_t> bytes) {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < counter_size; ++i) counter = counter << 8 | bytes[i];
    return counter;
}

// Throws instead of returning null, so opening a message can throw as well when the cipher is
// missing, unlike a bad tag, which is an ordinary result.
CipherPtr aes_256_gcm() {
    CipherPtr cipher{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
    if (!cipher) throw std::runtime_error("AES-256-GCM is not available");
    return cipher;
}

// Appends the ciphertext and its tag to `out`.
void seal_into(Bytes& out, const Key& key, Way way, std::string_view session, std::string_view phone,
               std::uint64_t counter, std::span<const std::uint8_t> plain) {
    const auto iv = nonce(way, counter);
    const auto ad = associated_data(way, session, phone, counter);
    CipherPtr cipher = aes_256_gcm();
    CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
    // What `out` already holds, such as the clear header, stays in front. The resize may move the
    // buffer, so `plain` must not point into `out`.
    const std::size_t start = out.size();
    out.resize(start + plain.size() + tag_size);
    int length = 0;
    int final_length = 0;
    // The order matters: key and nonce, associated data (null output), plaintext, final, and then
    // the tag, which exists only after the final call. The second update overwrites `length`, so
    // it counts ciphertext alone, which in GCM is as long as the plaintext.
    bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(ad).data(), static_cast<int>(ad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out.data() + start, &length, plain.data(), static_cast<int>(plain.size())) ==
                  1 &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + start + length, &final_length) == 1 &&
              static_cast<std::size_t>(length + final_length) == plain.size() &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                                  out.data() + start + plain.size()) == 1;
    if (!ok) throw std::runtime_error("AES-256-GCM sealing failed");
}

// The plaintext of ciphertext-and-tag `body`; nothing when the tag does not check.
std::optional<Bytes> open_body(const Key& key, Way way, std::string_view session, std::string_view phone,
                               std::uint64_t counter, std::span<const std::uint8_t> body) {
    // Without this the subtraction below would wrap around for a short body.
    if (body.size() < tag_size) return std::nullopt;
    const auto iv = nonce(way, counter);
    const auto ad = associated_data(way, session, phone, counter);
    const auto cipher_text = body.first(body.size() - tag_size);
    std::array<std::uint8_t, tag_size> tag{};
    std::ranges::copy(body.last(tag_size), tag.begin());
    CipherPtr cipher = aes_256_gcm();
    CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
    Bytes plain(cipher_text.size());
    int length = 0;
    int final_length = 0;
    // The update writes plaintext before anything is verified; the tag is compared in the final
    // call and must be set before it. That is why `plain` is returned only when the whole chain
    // succeeded.
    bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(ad).data(), static_cast<int>(ad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipher_text.data(),
                                static_cast<int>(cipher_text.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) == 1;
    if (!ok) return std::nullopt;
    return plain;
}

Bytes state_plaintext(std::string_view state) {
    // A state is one of a few fixed words; bytes that are not UTF-8 would make
    // the JSON writer throw, so they are replaced instead.
    const nlohmann::json json{{"state", std::string(state)}};
    // No indentation and UTF-8 left as it is: "stop" becomes S{"state":"stop"}.
    const std::string text = "S" + json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {text.begin(), text.end()};
}

// The state of an 'S' plaintext: {"state": "<text>"}.
std::optional<std::string> read_state(std::span<const std::uint8_t> plain) {
    if (plain.empty() || plain[0] != 'S') return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // ends at the next test.
    auto json = nlohmann::json::parse(plain.begin() + 1, plain.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto state = json.find("state");
    if (state == json.end() || !state->is_string()) return std::nullopt;
    return state->get<std::string>();
}

// A character's place here must equal what base64url_value() returns for it.
constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The padding sign '=' falls through to -1 like other foreign characters.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::expected<KeyPair, std::string> KeyPair::make() {
    KeyPair pair;
    pair.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pair.key_) return std::unexpected("Could not make a P-256 key");
    std::size_t size = 0;
    // The length and the first byte are tested because point() promises the 65-byte uncompressed
    // form that the messages and hashes rely on.
    if (EVP_PKEY_get_octet_string_param(pair.key_.get(), OSSL_PKEY_PARAM_PUB_KEY, pair.point_.data(),
                                        pair.point_.size(), &size) != 1 ||
        size != point_size || pair.point_[0] != 0x04)
        return std::unexpected("Could not read a P-256 public key");
    return pair;
}

// The caller owns the returned secret and wipes it after deriving the key, as both agree() methods
// do.
std::expected<Key, std::string> KeyPair::shared_secret(std::span<const std::uint8_t> peer_point) const {
    PkeyPtr peer = public_key(peer_point);
    if (!peer) return std::unexpected("not a valid P-256 point");
    PkeyCtxPtr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr)};
    Key secret{};
    // In: the room in the buffer. Out: the bytes written, which must be the 32 of a P-256
    // x-coordinate.
    std::size_t size = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size())
        return std::unexpected("ECDH failed");
    return secret;
}

// The phone sends this before it gets the computer's point, so it is bound to its key by then and
// cannot try out keys until the fingerprint words come out as wanted.
std::array<std::uint8_t, 32> commitment(std::span<const std::uint8_t> point) { return sha256({point}); }

Bytes key_message(const Point& companion) {
    // Sized first: GCC 12 at -O2 takes an insert into a one-byte vector for
    // a copy past its end (-Warray-bounds).
    Bytes out(1 + companion.size());
    out[0] = key_message_kind;
    std::ranges::copy(companion, out.begin() + 1);
    return out;
}

// The first hash byte picks the adjective and the second the animal. Each list has 256 entries, so
// every byte is a valid index and there are 65,536 pairs. The label keeps this hash apart from the
// salt, which covers the same two points.
std::string fingerprint_words(const Point& phone, const Point& companion) {
    const auto h = sha256({bytes_of("vavezev fingerprint 1"), phone, companion});
    std::string words(words::adjectives[h[0]]);
    words += ' ';
    words += words::animals[h[1]];
    return words;
}

std::span<const std::string_view, 256> adjectives() { return words::adjectives; }
std::span<const std::string_view, 256> animals() { return words::animals; }

std::string to_base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t value = 0;
    int bits = 0;
    for (auto byte : bytes) {
        // At most 4 bits wait from earlier bytes, so 12 bits are in use after this step; the mask
        // drops those already written.
        value = (value << 8 | byte) & 0xffff;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += base64url_alphabet[(value >> bits) & 63];
        }
    }
    // Fills the last character with zero bits: the single byte 0xFF gives 63, then 48, which is
    // "_w".
    if (bits > 0) out += base64url_alphabet[(value << (6 - bits)) & 63];
    return out;
}

std::optional<Bytes> from_base64url(std::string_view text) {
    // A lone character left over carries 6 bits, too few for a byte. Empty text passes and gives
    // empty bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t value = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        value = (value << 6 | static_cast<std::uint32_t>(v)) & 0xffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(value >> bits));
        }
    }
    // "_w" decodes to 0xFF with four zero bits left, while "_x" leaves 0001 and is refused. So no
    // two texts decode to the same bytes.
    if ((value & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::expected<Channel, std::string> Channel::agree(const KeyPair& companion, std::span<const std::uint8_t> phone_point,
                                                   std::span<const std::uint8_t> commit, std::string_view session,
                                                   std::string_view phone) {
    // Settles the length too, which the copy into the fixed-size `phone_key` below depends on.
    if (!is_uncompressed(phone_point)) return std::unexpected("The phone's key is not a P-256 point");
    const auto expected = commitment(phone_point);
    // The sizes are compared first because CRYPTO_memcmp reads 32 bytes from both sides; its time
    // does not depend on where they differ.
    if (commit.size() != expected.size() || CRYPTO_memcmp(commit.data(), expected.data(), expected.size()) != 0)
        return std::unexpected("The phone's key does not match its commitment");
    auto secret = companion.shared_secret(phone_point);
    if (!secret) return std::unexpected("The phone's key is not a P-256 point");
    Point phone_key{};
    std::ranges::copy(phone_point, phone_key.begin());
    Channel channel;
    // Set before the key and the words, which are both derived from it.
    channel.companion_ = companion.point();
    channel.key_ = channel_key(*secret, phone_key, channel.companion_, session, phone);
    OPENSSL_cleanse(secret->data(), secret->size());
    channel.session_ = session;
    channel.phone_ = phone;
    channel.fingerprint_ = fingerprint_words(phone_key, channel.companion_);
    return channel;
}

// Moving copies the key array, so a moved-from channel still holds the key until this wipes it.
Channel::~Channel() { OPENSSL_cleanse(key_.data(), key_.size()); }

Bytes Channel::seal(std::uint8_t kind, std::span<const std::uint8_t> body) {
    // 2^64 - 1 messages to one phone do not happen; wrapping would reuse a nonce.
    if (sent_ == UINT64_MAX) throw std::runtime_error("No more messages on this key");
    // Raised before use, so the first message is number 1, the lowest the other end takes while
    // its `accepted_` is 0. If sealing throws, the number stays spent and its nonce is not used
    // again.
    const std::uint64_t counter = ++sent_;
    Bytes plain;
    plain.reserve(1 + body.size());
    // The kind is the first byte of the plaintext, so it is encrypted and covered by the tag.
    plain.push_back(kind);
    plain.insert(plain.end(), body.begin(), body.end());
    // Braces make this a vector of one byte with that value, not a vector of that length.
    Bytes out{sealed_message_kind};
    // A 1000-byte body takes 1 + 65 + 8 + 1001 + 16 = 1091 bytes.
    out.reserve(1 + point_size + counter_size + plain.size() + tag_size);
    out.insert(out.end(), companion_.begin(), companion_.end());
    put_counter(out, counter);
    seal_into(out, key_, c2p, session_, phone_, counter, plain);
    return out;
}

Bytes Channel::seal_frame(std::span<const std::uint8_t> jpeg) { return seal('F', jpeg); }

Bytes Channel::seal_state(std::string_view state) {
    const Bytes plain = state_plaintext(state);
    // seal() puts the kind in front itself, so the 'S' already there is dropped.
    return seal('S', std::span(plain).subspan(1));
}

std::expected<std::string, std::string> Channel::open_phone_state(std::span<const std::uint8_t> sealed) {
    // At least 25 bytes: counter, tag and one byte of plaintext.
    if (sealed.size() <= counter_size + tag_size) return std::unexpected("A sealed message too short");
    const std::uint64_t counter = read_counter(sealed);
    // Gaps are fine, going back is not: after 3, number 5 is accepted and 4 is then refused.
    if (counter <= accepted_) return std::unexpected("A replayed or reordered message");
    auto plain = open_body(key_, p2c, session_, phone_, counter, sealed.subspan(counter_size));
    if (!plain) return std::unexpected("A message whose seal does not check");
    // The counter travels in clear, so it counts only once the tag has confirmed it; otherwise an
    // altered high number would shut out the real messages after it. A message that opens but
    // holds no state still uses up its number.
    accepted_ = counter;
    auto state = read_state(*plain);
    if (!state) return std::unexpected("A sealed message that holds no state");
    return *state;
}

// Channel::agree seen from the other end: the phone's point is its own and the computer's comes
// from the key message, but they are passed on in the same order. The curve check happens inside
// shared_secret().
std::expected<PhoneChannel, std::string> PhoneChannel::agree(const KeyPair& phone, std::span<const std::uint8_t> key,
                                                             std::string_view session, std::string_view phone_id) {
    if (key.size() != 1 + point_size || key[0] != key_message_kind) return std::unexpected("Not a key message");
    auto secret = phone.shared_secret(key.subspan(1));
    if (!secret) return std::unexpected("The computer's key is not a P-256 point");
    PhoneChannel channel;
    std::ranges::copy(key.subspan(1), channel.companion_.begin());
    channel.key_ = channel_key(*secret, phone.point(), channel.companion_, session, phone_id);
    OPENSSL_cleanse(secret->data(), secret->size());
    channel.session_ = session;
    channel.phone_ = phone_id;
    channel.fingerprint_ = fingerprint_words(phone.point(), channel.companion_);
    return channel;
}

PhoneChannel::~PhoneChannel() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<PhoneChannel::Opened, std::string> PhoneChannel::open(std::span<const std::uint8_t> slot) {
    constexpr std::size_t head = 1 + point_size + counter_size;
    // The header is 74 bytes, so a message has at least 91. The one byte of plaintext this ensures
    // is what makes reading `(*plain)[0]` below valid.
    if (slot.size() <= head + tag_size || slot[0] != sealed_message_kind)
        return std::unexpected("Not a sealed message");
    // Tells a message made under another key pair, such as one from an earlier agreement, apart
    // from one whose tag fails.
    if (!std::ranges::equal(slot.subspan(1, point_size), companion_))
        return std::unexpected("A message sealed under another key");
    const std::uint64_t counter = read_counter(slot.subspan(1 + point_size));
    if (counter <= accepted_) return std::unexpected("A replayed or reordered message");
    auto plain = open_body(key_, c2p, session_, phone_, counter, slot.subspan(head));
    if (!plain) return std::unexpected("A message whose seal does not check");
    accepted_ = counter;
    // The image bytes are handed on without a look at their content. Kinds other than 'F' go to
    // read_state(), which takes only 'S'.
    if ((*plain)[0] == 'F') return Opened{Opened::Kind::frame, Bytes(plain->begin() + 1, plain->end()), {}};
    auto state = read_state(*plain);
    if (!state) return std::unexpected("A sealed message of no known kind");
    return Opened{Opened::Kind::state, {}, std::move(*state)};
}

// Unlike the computer's messages, this has no kind byte or point in front: open_phone_state()
// reads the counter from the first byte on. "stop" takes 8 + 17 + 16 = 41 bytes.
Bytes PhoneChannel::seal_state(std::string_view state) {
    if (sent_ == UINT64_MAX) throw std::runtime_error("No more messages on this key");
    const std::uint64_t counter = ++sent_;
    Bytes out;
    put_counter(out, counter);
    seal_into(out, key_, p2c, session_, phone_, counter, state_plaintext(state));
    return out;
}

}  // namespace companion::slides
