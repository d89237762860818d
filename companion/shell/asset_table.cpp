/*
 * Turns a request path into a packaged file ready to send. serve() decodes the path, probes the
 * table under several keys, decompresses the file found and labels it with a content type; HTML
 * files also get a content security policy. The helpers keep no state, and failures come back as
 * error text in std::expected.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test comes first because substr() throws when its start lies past the end, and the
// subtraction would wrap round for a text shorter than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands, as is
        // "%zz", whose digits hex_value() turns down with -1.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own step skips the '%'.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Order does not matter: each suffix includes its dot, so "a.mjs" does not match ".js", nor
    // "a.woff2" ".woff". The comparison is case-sensitive.
    for (const auto& [suffix, type] : types) {
        if (ends_with(path, suffix)) return type;
    }
    return "application/octet-stream";
}

std::string complete_policy(std::string_view base_policy, std::string_view script_hashes) {
    std::string policy(base_policy);
    // In CSP the first of two equal directives counts, so a script-src already in base_policy
    // would override this one.
    policy += "; script-src 'self'";
    if (!script_hashes.empty()) {
        policy += ' ';
        policy += script_hashes;
    }
    return policy;
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t size) {
    std::string out(size, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written. A stream
    // that needs more room makes the decoder fail; one that yields less is caught by the
    // comparison with size.
    std::size_t decoded = size;
    auto* target = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(data.size(), data.data(), &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != size) {
        return std::unexpected(std::string("packaged file is corrupt"));
    }
    return out;
}

std::expected<Served, std::string> serve(const AssetTable& table, std::string_view request_path,
                                         std::string_view base_policy) {
    std::string path = percent_decode(request_path);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::string key = "/" + path;
    const PackagedFile* file = table.find(key);
    if (!file) file = table.find(key + ".html");
    if (!file) file = table.find(key + "/index.html");
    // An unknown path gets the start page rather than an error, which is left for a table without
    // "/index.html".
    if (!file) file = table.find("/index.html");
    if (!file) return std::unexpected("no packaged document for " + key);

    auto bytes = brotli_decompress(file->compressed, file->size);
    if (!bytes) return std::unexpected(bytes.error() + ": " + std::string(file->path));

    Served served;
    served.path = std::string(file->path);
    // Type and policy follow the file that answered, not the request: "/about" answered by
    // "/about.html" is text/html.
    served.content_type = std::string(content_type_for(file->path));
    served.bytes = std::move(*bytes);
    if (ends_with(file->path, ".html")) {
        served.content_security_policy = complete_policy(base_policy, table.script_hashes);
    }
    return served;
}

}  // namespace shell
