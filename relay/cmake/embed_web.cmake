# Writes a C++ source holding the files of relay/web/ as the table that
# relay/logic/assets.hpp declares. Run as: cmake -DWEB_DIR=... -DOUTPUT=... -P embed_web.cmake
file(GLOB names RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT names)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${WEB_DIR}/${name}")
    continue()
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".webmanifest")
    set(type "application/manifest+json")
  else()
    message(FATAL_ERROR "relay/web/${name}: no content type known for '${ext}'")
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  file(SHA256 "${WEB_DIR}/${name}" sha)
  file(SIZE "${WEB_DIR}/${name}" size)
  string(SUBSTRING "${sha}" 0 20 etag)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", \"${type}\", \"\\\"${etag}\\\"\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from relay/web/ at build time; edit the files there.
#include \"logic/assets.hpp\"

#include <algorithm>
#include <array>

namespace relay {
namespace {

${arrays}
const std::array<Asset, ${index}> table{{
${entries}}};

}  // namespace

std::span<const Asset> assets() { return table; }

const Asset* find_asset(std::string_view name) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace relay
")
# Rewrite only on change, so an unchanged page does not rebuild the relay.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
