#include "logic/assets.hpp"

#include "web_files.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace relay {
namespace {

// What a browser is told each kind of file in relay/web/ is; empty for a kind
// the relay does not know.
constexpr std::string_view content_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json" || ext == ".webmanifest") return "application/manifest+json";
    return {};
}

static_assert(std::ranges::none_of(web::files, [](const auto& file) { return content_type(file.first).empty(); }),
              "a file in relay/web/ is of a kind with no content type in relay/logic/assets.cpp");

// Quoted: the first 80 bits of the file's SHA-256, in hex.
std::string etag(std::string_view body) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d.data());
    std::string tag = "\"";
    for (std::size_t i = 0; i < 10; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", d[i]);
        tag += two;
    }
    return tag + "\"";
}

// Made on first use and kept: the tags of files that cannot change while the relay runs.
const std::array<Asset, web::files.size()>& table() {
    static const auto etags = [] {
        std::array<std::string, web::files.size()> tags;
        std::ranges::transform(web::files, tags.begin(), [](const auto& file) { return etag(file.second); });
        return tags;
    }();
    static const auto made = [] {
        std::array<Asset, web::files.size()> assets;
        for (std::size_t i = 0; i < assets.size(); ++i) {
            const auto& [name, body] = web::files[i];
            assets[i] = {name, content_type(name), etags[i], body};
        }
        return assets;
    }();
    return made;
}

}  // namespace

std::span<const Asset> assets() { return table(); }

const Asset* find_asset(std::string_view name) {
    const auto& all = table();
    const auto it = std::ranges::find(all, name, &Asset::name);
    return it == all.end() ? nullptr : &*it;
}

}  // namespace relay
