# The companion's portable core: relay client, poll loop and key strokes.
# Native only (no GTK), so it builds and is tested on its own.
set(core_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(XTEST IMPORTED_TARGET x11 xtst)
pkg_check_modules(GIO IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(X11_CAPTURE IMPORTED_TARGET x11 xext xdamage xrandr)
pkg_check_modules(TURBOJPEG IMPORTED_TARGET libturbojpeg)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)

if(COMPANION_RELAY_ORIGIN MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "COMPANION_RELAY_ORIGIN must not hold quotes, backslashes or blanks")
endif()

set(core_generated ${CMAKE_CURRENT_BINARY_DIR}/core_generated)
configure_file(${core_dir}/relay_origin.hpp.in ${core_generated}/core/relay_origin.hpp @ONLY)

# Adds to `target` the header `header`, which holds `companion::embedded::name`:
# the PEM text of the root certificates in `files`, in that order, each ending
# its last line. A file that is no PEM certificate stops the build.
function(companion_embed_roots target header name)
  embed_files(${target} ${header} NAMESPACE companion::embedded NAME ${name} JOINED LINES
    MUST_CONTAIN "-----BEGIN CERTIFICATE-----" FILES ${ARGN})
endfunction()

# Built-in roots: Mozilla's list as Debian ships it, one file per root, plus
# the extra development authority when one is configured. The machine's own
# bundle (/etc/ssl/certs) is not used: it also holds every root that was added
# locally on the machine that builds.
set(COMPANION_PUBLIC_ROOTS_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Folder of the public root certificates (*.crt) built into the companion")
file(GLOB public_roots CONFIGURE_DEPENDS ${COMPANION_PUBLIC_ROOTS_DIR}/*.crt)
if(NOT public_roots)
  message(FATAL_ERROR "No root certificates in ${COMPANION_PUBLIC_ROOTS_DIR}: install ca-certificates")
endif()
list(SORT public_roots)

add_library(companion_core STATIC
  ${core_dir}/https_client.cpp
  ${core_dir}/proxy.cpp
  ${core_dir}/status_text.cpp
  ${core_dir}/relay_records.cpp
  ${core_dir}/relay_client.cpp
  ${core_dir}/poll_loop.cpp
  ${core_dir}/runtime.cpp
  ${core_dir}/session.cpp
  ${core_dir}/early_session.cpp
  ${core_dir}/keyboard.cpp
  ${core_dir}/capture_pacing.cpp
  ${core_dir}/root_certificates.cpp
  ${core_dir}/slide_seal.cpp
  ${core_dir}/slide_share.cpp
  ${core_generated}/core/slide_words.hpp)
add_library(companion::core ALIAS companion_core)

# The fingerprint words, read from the phone page's own list so that both sides
# show the same two words.
set(slide_words_js ${PROJECT_SOURCE_DIR}/relay/web/words.js)
add_custom_command(
  OUTPUT ${core_generated}/core/slide_words.hpp
  COMMAND ${CMAKE_COMMAND} -DWORDS_JS=${slide_words_js} -DHEADER=${core_generated}/core/slide_words.hpp
          -P ${core_dir}/slide_words.cmake
  DEPENDS ${slide_words_js} ${core_dir}/slide_words.cmake
  COMMENT "Making the fingerprint words from relay/web/words.js"
  VERBATIM)
companion_embed_roots(companion_core built_in_roots.hpp built_in_roots ${public_roots} ${COMPANION_EXTRA_ROOT_CA})
target_include_directories(companion_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${core_generated})
target_link_libraries(companion_core
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto)

# The keyboard backends of the platform, chosen at run time by the display
# the windows are on: XTest on X11, the remote-desktop portal (over GIO's
# D-Bus) on Wayland. The desktop's proxy settings through GIO's resolver, and
# the presenter's consent to sharing the slides as desktop notifications.
if(XTEST_FOUND AND GIO_FOUND)
  target_sources(companion_core PRIVATE ${core_dir}/keyboard_x11.cpp ${core_dir}/keyboard_portal.cpp
    ${core_dir}/proxy_gio.cpp ${core_dir}/consent_notification.cpp)
  target_link_libraries(companion_core PRIVATE PkgConfig::XTEST PkgConfig::GIO)
else()
  message(FATAL_ERROR "No keyboard backends: install libx11-dev, libxtst-dev and libglib2.0-dev")
endif()

# The slide on the phone: pictures scaled and encoded as JPEG, and the
# screen they come from on X11 (MIT-SHM, DAMAGE, RandR's monitors).
if(X11_CAPTURE_FOUND AND TURBOJPEG_FOUND)
  target_sources(companion_core PRIVATE ${core_dir}/slide_image.cpp ${core_dir}/screen_x11.cpp
    ${core_dir}/x11_errors.cpp)
  target_link_libraries(companion_core PRIVATE PkgConfig::X11_CAPTURE PkgConfig::TURBOJPEG)
  # The scaler's loops are the hot path of every picture: vectorised (GCC's
  # -O2 vectorises only loops of a known length).
  set_source_files_properties(${core_dir}/slide_image.cpp PROPERTIES
    COMPILE_OPTIONS "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<CXX_COMPILER_ID:GNU>>:-ftree-vectorize;-fvect-cost-model=dynamic>")
else()
  message(FATAL_ERROR "No screen capture: install libxext-dev, libxdamage-dev, libxrandr-dev and libturbojpeg0-dev")
endif()

# The screen on Wayland: the portal's stream of the monitor, through PipeWire.
pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
if(PIPEWIRE_FOUND)
  target_sources(companion_core PRIVATE ${core_dir}/screen_pipewire.cpp)
  target_link_libraries(companion_core PRIVATE PkgConfig::PIPEWIRE)
  # PipeWire's C interface is macros built on GNU statement expressions.
  set_source_files_properties(${core_dir}/screen_pipewire.cpp PROPERTIES COMPILE_OPTIONS -Wno-pedantic)
else()
  message(FATAL_ERROR "No screen capture on Wayland: install libpipewire-0.3-dev")
endif()

if(BUILD_TESTING)
  include(${core_dir}/tests/tests.cmake)
endif()
