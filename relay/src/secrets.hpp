// Identifiers, tokens and pairing codes, and how tokens are compared.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// `bytes` bytes from the operating system's CSPRNG, as unpadded base64url.
std::string random_token(std::size_t bytes);

// Letters and digits that cannot be mistaken for one another when read off a
// screen: no 0/O, 1/I/L.
inline constexpr std::string_view code_alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t code_length = 6;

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

}  // namespace relay
