# Run as a script (cmake -DWORDS_JS=… -DHEADER=… -P slide_words.cmake) at build
# time: makes the companion's copy of the fingerprint words from the phone's
# relay/web/words.js, the one list both sides show. Stops the build when a list
# does not hold 256 distinct words of lower-case letters.
if(NOT WORDS_JS OR NOT HEADER)
  message(FATAL_ERROR "slide_words.cmake: WORDS_JS and HEADER are required")
endif()
file(READ "${WORDS_JS}" text)

set(definitions "")
foreach(list adjectives animals)
  if(NOT text MATCHES "export const ${list} = \\[([^]]*)\\];")
    message(FATAL_ERROR "${WORDS_JS}: no list '${list}'")
  endif()
  set(body "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "'[a-z]+'|[ \t\r\n,]" "" rest "${body}")
  if(NOT rest STREQUAL "")
    message(FATAL_ERROR "${WORDS_JS}: '${list}' holds more than quoted lower-case words: ${rest}")
  endif()
  string(REGEX MATCHALL "'[a-z]+'" words "${body}")
  set(distinct ${words})
  list(REMOVE_DUPLICATES distinct)
  list(LENGTH words count)
  list(LENGTH distinct distinct_count)
  if(NOT count EQUAL 256 OR NOT distinct_count EQUAL 256)
    message(FATAL_ERROR "${WORDS_JS}: '${list}' has ${count} words, ${distinct_count} distinct; 256 distinct are needed")
  endif()
  string(REPLACE "'" "\"" words "${words}")
  list(JOIN words ", " joined)
  string(APPEND definitions "inline constexpr std::array<std::string_view, 256> ${list}{${joined}};\n")
endforeach()

set(content "// Made at build time from relay/web/words.js by slide_words.cmake.
#pragma once

#include <array>
#include <string_view>

namespace companion::slides::words {
${definitions}}  // namespace companion::slides::words
")
file(WRITE "${HEADER}.new" "${content}")
file(COPY_FILE "${HEADER}.new" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.new")
