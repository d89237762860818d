# The desktop application rizavera-vozirar: our shell layer (portable part and
# GTK/WebKitGTK backend), the application on top of it, the packaged page,
# icons, install rules and the Debian package.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.11 REQUIRED)

set(app_generated ${CMAKE_CURRENT_BINARY_DIR}/app_generated)
file(MAKE_DIRECTORY ${app_generated}/app)

# Embeds one file's bytes as a constant in a generated source.
function(companion_embed_file input output namespace symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/app/embed_file.cmake
    DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/app/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

# ---- Shell layer ------------------------------------------------------------
add_library(companion_shell STATIC
  shell/asset_table.cpp
  shell/bridge_protocol.cpp
  shell/dispatch.cpp
  shell/opener.cpp)
add_library(companion::shell ALIAS companion_shell)
target_include_directories(companion_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(companion_shell PUBLIC nlohmann_json::nlohmann_json PkgConfig::BROTLI)

companion_embed_file(${CMAKE_CURRENT_SOURCE_DIR}/shell/gtk/bridge.js
  ${app_generated}/injected_bridge.cpp shell::gtk injected_bridge)
add_library(companion_shell_gtk STATIC
  shell/gtk/application.cpp
  shell/gtk/window.cpp
  shell/gtk/scheme.cpp
  shell/gtk/tray.cpp
  shell/gtk/launcher.cpp
  ${app_generated}/injected_bridge.cpp)
add_library(companion::shell_gtk ALIAS companion_shell_gtk)
target_link_libraries(companion_shell_gtk
  PUBLIC companion_shell companion::core
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SOUP PkgConfig::APPINDICATOR)

# ---- Packaged page ----------------------------------------------------------
add_executable(pack_assets src/app/tools/pack_assets.cpp)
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

set(COMPANION_PAGE_DIST ${PROJECT_SOURCE_DIR}/dist)
companion_pack_assets(companion_packaged_page ${app_generated}/packaged_page.cpp packaged_page ${COMPANION_PAGE_DIST})
if(TARGET page_dist)
  add_dependencies(companion_packaged_page page_dist)
endif()

# ---- Application ------------------------------------------------------------
if(COMPANION_DEV_MODE)
  set(COMPANION_DEV_ORIGIN "http://127.0.0.1:1420")
else()
  set(COMPANION_DEV_ORIGIN "")
endif()
configure_file(src/app/build_config.hpp.in ${app_generated}/app/build_config.hpp @ONLY)
companion_embed_file(${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba
  ${app_generated}/window_icon.cpp companion::app window_icon_rgba)

add_library(companion_app STATIC
  src/app/commands.cpp
  src/app/context.cpp
  src/app/run.cpp
  src/app/tray.cpp
  ${app_generated}/window_icon.cpp)
add_library(companion::app ALIAS companion_app)
target_include_directories(companion_app PUBLIC ${app_generated})
target_link_libraries(companion_app PUBLIC companion_shell_gtk companion::core)

add_executable(rizavera-vozirar src/main.cpp ${app_generated}/packaged_page.cpp)
add_dependencies(rizavera-vozirar companion_packaged_page)
target_link_libraries(rizavera-vozirar PRIVATE companion_app)

# ---- Install and package ----------------------------------------------------
include(GNUInstallDirs)
install(TARGETS rizavera-vozirar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT companion)
install(FILES packaging/rizavera-vozirar.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT companion)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME rizavera-vozirar.png COMPONENT companion)
endforeach()

set(CPACK_PACKAGE_NAME rizavera-vozirar)
set(CPACK_PACKAGE_VENDOR "Redivivi")
set(CPACK_PACKAGE_CONTACT "Redivivi <packages@redivivi.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Redivivi Vavezev desktop companion")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL companion)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME rizavera-vozirar)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The runtime libraries (GTK, WebKitGTK, the indicator, libcurl, XTest, Brotli,
# OpenSSL) are declared from what the binary links, by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

# ---- Tests ------------------------------------------------------------------
if(BUILD_TESTING)
  include(shell/tests/shell_tests.cmake)
  include(src/app/tests/app_tests.cmake)
endif()
