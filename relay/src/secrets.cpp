/*
 * Makes the relay's random tokens and pairing codes, and the digests by which tokens are compared.
 * A token is a run of random bytes put through base64url, while a code turns one accepted random
 * byte into each character. Random bytes for both come through fill_random, which throws on
 * failure, so no caller gets a partly random value.
 */
#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace relay {
namespace {

void fill_random(unsigned char* out, std::size_t size) {
    // Nothing sensible can be handed out without randomness.
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        throw std::runtime_error("the system's random number generator failed");
    }
}

}  // namespace

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact unpadded length: 16 bytes give (64 + 2) / 3 = 22 characters, 32 bytes give 43.
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two characters and two bytes give three, the missing low bits being
    // zero: the single byte 0xFF becomes "_w".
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
    // A plain overwrite just before the buffer is freed could be optimised away; this one is not.
    OPENSSL_cleanse(raw.data(), raw.size());
    return token;
}

std::string random_code() {
    // Rejection sampling keeps every character equally likely.
    constexpr unsigned n = code_alphabet.size();
    // With 31 characters the limit is 248. Taking bytes 248 to 255 as well would give the first
    // eight characters nine chances in 256 and the others eight.
    constexpr unsigned limit = 256 - 256 % n;
    std::string code;
    while (code.size() < code_length) {
        unsigned char buffer[16];
        fill_random(buffer, sizeof buffer);
        for (unsigned char b : buffer) {
            if (b < limit && code.size() < code_length) code += code_alphabet[b % n];
        }
    }
    return code;
}

std::string normalise_code(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (char c : typed) {
        // isspace and toupper are undefined for negative values, which a plain char can hold.
        const auto u = static_cast<unsigned char>(c);
        if (std::isspace(u) || c == '-') continue;
        out += static_cast<char>(std::toupper(u));
    }
    return out;
}

Digest digest(std::string_view secret) {
    // Fetched once: looking SHA-256 up by name on every call costs more than
    // hashing a token (every poll and command hashes one).
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest out{};
    unsigned int size = 0;
    if (sha256 == nullptr ||
        EVP_Digest(secret.data(), secret.size(), out.data(), &size, sha256, nullptr) != 1 ||
        size != out.size()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

bool same_digest(const Digest& a, const Digest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace relay
