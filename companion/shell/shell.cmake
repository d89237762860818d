# The desktop shell: its portable part (assets, bridge messages, dispatch,
# the URL opener's rules) and the GTK/WebKitGTK backend, which links nothing
# of the companion's core; the packer of the page's assets, which the shell
# serves.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)

set(shell_dir ${CMAKE_CURRENT_LIST_DIR})
set(shell_generated ${CMAKE_CURRENT_BINARY_DIR}/shell_generated)

# ---- Shell layer ------------------------------------------------------------
add_library(companion_shell STATIC
  ${shell_dir}/asset_table.cpp
  ${shell_dir}/bridge_protocol.cpp
  ${shell_dir}/dispatch.cpp
  ${shell_dir}/opener.cpp)
add_library(companion::shell ALIAS companion_shell)
target_include_directories(companion_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(companion_shell PUBLIC nlohmann_json::nlohmann_json PkgConfig::BROTLI)

# The shell shares the include root companion/ with the core: each of its
# files is checked for a core header before the shell is built.
file(GLOB_RECURSE shell_files CONFIGURE_DEPENDS ${shell_dir}/*.cpp ${shell_dir}/*.hpp ${shell_dir}/*.h)
set(shell_checked ${CMAKE_CURRENT_BINARY_DIR}/shell-no-core.checked)
add_custom_command(
  OUTPUT ${shell_checked}
  COMMAND ${CMAKE_COMMAND} -DSHELL_DIR=${shell_dir} -DSTAMP=${shell_checked} -P ${shell_dir}/check_no_core.cmake
  DEPENDS ${shell_files} ${shell_dir}/check_no_core.cmake
  COMMENT "Checking that the shell includes nothing of the core"
  VERBATIM)
add_custom_target(companion_shell_no_core DEPENDS ${shell_checked})
add_dependencies(companion_shell companion_shell_no_core)

add_library(companion_shell_gtk STATIC
  ${shell_dir}/gtk/application.cpp
  ${shell_dir}/gtk/display.cpp
  ${shell_dir}/gtk/window.cpp
  ${shell_dir}/gtk/scheme.cpp
  ${shell_dir}/gtk/tray.cpp
  ${shell_dir}/gtk/url_launcher.cpp
  ${shell_dir}/gtk/engine_environment.cpp)
add_library(companion::shell_gtk ALIAS companion_shell_gtk)
embed_files(companion_shell_gtk injected_bridge.hpp NAMESPACE shell::gtk NAME injected_bridge JOINED
  FILES ${shell_dir}/gtk/injected_bridge.js)
target_link_libraries(companion_shell_gtk
  PUBLIC companion_shell
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP PkgConfig::APPINDICATOR)

# ---- Packaged page ----------------------------------------------------------
add_executable(pack_assets ${shell_dir}/tools/pack_assets.cpp)
target_include_directories(pack_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# companion_pack_assets(TARGET OUTPUT SYMBOL INPUT...): a target that (re)packs
# the inputs into OUTPUT each build. The files are listed when the packer runs,
# and OUTPUT is only rewritten when the packed files changed.
function(companion_pack_assets target output symbol)
  add_custom_target(${target}
    COMMAND pack_assets ${output} ${symbol} ${ARGN}
    BYPRODUCTS ${output}
    DEPENDS pack_assets
    COMMENT "Packing ${symbol}"
    VERBATIM)
endfunction()

if(BUILD_TESTING)
  include(${shell_dir}/tests/tests.cmake)
endif()
