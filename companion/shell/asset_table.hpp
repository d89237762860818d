// The packaged page: Brotli-compressed files in a perfect-hash table that the
// build generates, and how the shell serves a request path from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct PackagedFile {
    std::string_view path;  // key, with its leading "/"
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;  // decompressed
};

// Seeded FNV-1a; the generator picks the seed that puts every key in its own slot.
constexpr std::uint32_t asset_hash(std::uint32_t seed, std::string_view key) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

struct AssetTable {
    std::span<const PackagedFile> slots;  // a power of two; empty slots have an empty path
    std::uint32_t seed = 0;
    // CSP hash sources of the packaged scripts: "'sha256-…'" joined by blanks.
    std::string_view script_hashes;

    // One hash, one comparison.
    const PackagedFile* find(std::string_view key) const {
        if (slots.empty()) return nullptr;
        const PackagedFile& slot = slots[asset_hash(seed, key) & (slots.size() - 1)];
        return !slot.path.empty() && slot.path == key ? &slot : nullptr;
    }
};

struct Served {
    std::string path;  // the key that answered
    std::string content_type;
    std::string bytes;
    std::optional<std::string> content_security_policy;
};

// Percent-decodes `request_path` (a malformed escape stays as it is), drops one
// leading "/", maps "" to "index.html", then tries the path, path + ".html",
// path + "/index.html" and finally "index.html".
std::expected<Served, std::string> serve(const AssetTable& table, std::string_view request_path,
                                         std::string_view base_policy);

std::string percent_decode(std::string_view text);
std::string_view content_type_for(std::string_view path);
// The base policy followed by a script-src of 'self' and the table's hash sources.
std::string complete_policy(std::string_view base_policy, std::string_view script_hashes);
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t size);

}  // namespace shell
