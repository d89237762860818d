# Writes a C++ source that holds trusted root certificates as a byte array,
# returned by the function `companion::FUNCTION()`.
# Run as: cmake -DOUTPUT=file.cpp -DFUNCTION=name -DROOTS_DIR=dir [-DEXTRA=extra.pem] -P embed_roots.cmake
# ROOTS_DIR holds one PEM file per root (*.crt), taken in name order; EXTRA,
# when given, is a PEM file appended after them.
if(NOT OUTPUT OR NOT FUNCTION OR NOT ROOTS_DIR)
  message(FATAL_ERROR "embed_roots: OUTPUT, FUNCTION and ROOTS_DIR are required")
endif()
if(NOT FUNCTION MATCHES "^[a-z_][a-z0-9_]*$")
  message(FATAL_ERROR "embed_roots: FUNCTION must be a plain name: ${FUNCTION}")
endif()

file(GLOB inputs LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
if(NOT inputs)
  message(FATAL_ERROR "embed_roots: no root certificate (*.crt) in ${ROOTS_DIR}")
endif()
list(SORT inputs)
if(EXTRA)
  list(APPEND inputs "${EXTRA}")
endif()

set(pem "")
foreach(input IN LISTS inputs)
  if(NOT EXISTS "${input}")
    message(FATAL_ERROR "embed_roots: no such file: ${input}")
  endif()
  file(READ "${input}" text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "embed_roots: no PEM certificate in ${input}")
  endif()
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(APPEND pem "${text}")
endforeach()

file(WRITE "${OUTPUT}.tmp" "${pem}")
file(READ "${OUTPUT}.tmp" hex HEX)
file(REMOVE "${OUTPUT}.tmp")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 16 bytes so the generated file stays readable.
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.new"
"// Generated at build time from the trusted root certificates; do not edit.
#include <string_view>

namespace {
const unsigned char roots[] = {
${bytes}
};
}  // namespace

namespace companion {
std::string_view ${FUNCTION}();
std::string_view ${FUNCTION}() {
    return {reinterpret_cast<const char*>(roots), sizeof roots};
}
}  // namespace companion
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
