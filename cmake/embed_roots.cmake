# Writes a C++ source that holds the trusted root certificates as a byte array.
# Run as: cmake -DOUTPUT=file.cpp -DINPUTS="a.pem|b.pem" -P embed_roots.cmake
# Every input must be a PEM file; they are joined in the order given.
if(NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "embed_roots: OUTPUT and INPUTS are required")
endif()

string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(pem "")
foreach(input IN LISTS INPUTS)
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
#include \"core/root_certificates.hpp\"

namespace {
const unsigned char roots[] = {
${bytes}
};
}  // namespace

namespace companion {
std::string_view built_in_roots() {
    return {reinterpret_cast<const char*>(roots), sizeof roots};
}
}  // namespace companion
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
