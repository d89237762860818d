# The step behind embed_files() (cmake/Embed.cmake), which describes the
# arguments. Run as:
#   cmake -DOUTPUT=x.hpp -DNAMESPACE=ns -DNAME=name -DFORM=BY_NAME|JOINED [-DLINES=ON]
#         [-DMUST_CONTAIN=text] -DFILES=a|b|... -P embed_files.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT OUTPUT OR NOT NAMESPACE OR NOT NAME OR NOT FILES)
  message(FATAL_ERROR "embed_files: OUTPUT, NAMESPACE, NAME and FILES are required")
endif()
if(NOT NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "embed_files: NAME must be a plain name: ${NAME}")
endif()
string(REPLACE "|" ";" FILES "${FILES}")

# Bytes as the escapes of a string literal, 32 a line. Every byte is escaped,
# so a hex digit that follows never runs into the escape before it.
string(REPEAT "\\\\x.." 32 line_of_escapes)
function(literal hex out)
  if(hex STREQUAL "")
    set(${out} "\"\"" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(${line_of_escapes})" "\\1\"\n        \"" escaped "${escaped}")
  # A last full line leaves an empty literal behind it.
  string(REGEX REPLACE "\"\n        \"\"$" "\"" escaped "\"${escaped}\"")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

set(joined "")
set(entries "")
set(names "")
foreach(file IN LISTS FILES)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "embed_files: no such file: ${file}")
  endif()
  if(NOT MUST_CONTAIN STREQUAL "")
    file(READ "${file}" text)
    string(FIND "${text}" "${MUST_CONTAIN}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "embed_files: ${file} does not hold '${MUST_CONTAIN}'")
    endif()
  endif()
  file(READ "${file}" hex HEX)
  if(LINES AND NOT hex MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  if(FORM STREQUAL "JOINED")
    string(APPEND joined "${hex}")
  else()
    get_filename_component(name "${file}" NAME)
    if(name IN_LIST names)
      message(FATAL_ERROR "embed_files: two files named ${name}")
    endif()
    if(name MATCHES "[\"\\\\]")
      message(FATAL_ERROR "embed_files: a file name with a quote or backslash: ${name}")
    endif()
    list(APPEND names "${name}")
    literal("${hex}" bytes)
    string(APPEND entries "    {\"${name}\", {${bytes},\n        ${size}}},\n")
  endif()
endforeach()

if(FORM STREQUAL "JOINED")
  string(LENGTH "${joined}" length)
  math(EXPR size "${length} / 2")
  literal("${joined}" bytes)
  set(definition "inline constexpr std::string_view ${NAME}{${bytes},\n        ${size}};\n")
else()
  list(LENGTH names count)
  set(definition "// {file name, bytes}, in the order given.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, ${count}> ${NAME}{{
${entries}}};
")
endif()

set(text "// Generated at build time by embed_files() (cmake/Embed.cmake); edit the files it embeds.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace ${NAMESPACE} {

${definition}
}  // namespace ${NAMESPACE}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
