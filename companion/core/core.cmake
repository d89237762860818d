# The companion's portable core: relay client, poll loop and key strokes.
# Native only (no GTK), so it builds and is tested on its own.
set(core_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(XTEST IMPORTED_TARGET x11 xtst)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)

if(COMPANION_RELAY_ORIGIN MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "COMPANION_RELAY_ORIGIN must not hold quotes, backslashes or blanks")
endif()

set(core_generated ${CMAKE_CURRENT_BINARY_DIR}/core_generated)
configure_file(${core_dir}/relay_origin.hpp.in ${core_generated}/core/relay_origin.hpp @ONLY)

# Built-in roots: Debian's bundle of public roots, plus the extra development
# authority when one is configured.
set(COMPANION_SYSTEM_ROOTS /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of public root certificates built into the companion")
set(root_inputs ${COMPANION_SYSTEM_ROOTS})
if(COMPANION_EXTRA_ROOT_CA)
  list(APPEND root_inputs ${COMPANION_EXTRA_ROOT_CA})
endif()
list(JOIN root_inputs "|" root_inputs_arg)
add_custom_command(
  OUTPUT ${core_generated}/root_certificates.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${core_generated}/root_certificates.cpp
          -DINPUTS=${root_inputs_arg} -P ${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${root_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)

add_library(companion_core STATIC
  ${core_dir}/https_client.cpp
  ${core_dir}/status_text.cpp
  ${core_dir}/relay_records.cpp
  ${core_dir}/relay_client.cpp
  ${core_dir}/poll_loop.cpp
  ${core_dir}/runtime.cpp
  ${core_dir}/session.cpp
  ${core_dir}/early_session.cpp
  ${core_dir}/keyboard.cpp
  ${core_generated}/root_certificates.cpp)
add_library(companion::core ALIAS companion_core)
target_include_directories(companion_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${core_generated})
target_link_libraries(companion_core
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)

# The keyboard backend of the platform: XTest on X11.
if(XTEST_FOUND)
  target_sources(companion_core PRIVATE ${core_dir}/keyboard_x11.cpp)
  target_link_libraries(companion_core PRIVATE PkgConfig::XTEST)
else()
  message(FATAL_ERROR "No keyboard backend: install libx11-dev and libxtst-dev")
endif()

if(BUILD_TESTING)
  include(${core_dir}/tests/tests.cmake)
endif()
