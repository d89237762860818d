// The phone pages, embedded into the program at build time from relay/web/.
#pragma once

#include <span>
#include <string_view>

namespace relay {

struct Asset {
    std::string_view name;          // file name under relay/web/, e.g. "remote.js"
    std::string_view content_type;  // with charset for text
    std::string_view etag;          // quoted, from the file's contents
    std::string_view body;
};

std::span<const Asset> assets();
const Asset* find_asset(std::string_view name);

}  // namespace relay
