# The application rizavera-vozirar: the core's commands and state on the
# shell, the packaged page, icons, install rules and the Debian package.
set(app_dir ${CMAKE_CURRENT_LIST_DIR})
set(app_generated ${CMAKE_CURRENT_BINARY_DIR}/app_generated)
file(MAKE_DIRECTORY ${app_generated}/app)

set(COMPANION_PAGE_DIST ${PROJECT_SOURCE_DIR}/dist)
companion_pack_assets(companion_packaged_page ${app_generated}/packaged_page.cpp packaged_page ${COMPANION_PAGE_DIST})
if(TARGET page_dist)
  add_dependencies(companion_packaged_page page_dist)
endif()

# ---- Icons ------------------------------------------------------------------
# The icon at each size as an icon of the hicolor theme: installed, and laid
# out the same way in the build tree, so that the host that draws the tray item
# finds it for a program run from the build tree too.
include(GNUInstallDirs)
set(app_icons 32x32.png=32x32 128x128.png=128x128 128x128@2x.png=256x256)
set(COMPANION_BUILD_ICON_THEME ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/icons)
file(RELATIVE_PATH COMPANION_INSTALLED_ICON_THEME ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/icons)
set(build_icons)
foreach(icon IN LISTS app_icons)
  string(REGEX MATCH "^([^=]+)=(.+)$" icon "${icon}")
  set(output ${COMPANION_BUILD_ICON_THEME}/hicolor/${CMAKE_MATCH_2}/apps/rizavera-vozirar.png)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/icons/${CMAKE_MATCH_1} ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/${CMAKE_MATCH_1}
    VERBATIM)
  list(APPEND build_icons ${output})
endforeach()
add_custom_target(companion_icon_theme DEPENDS ${build_icons})

# ---- Application ------------------------------------------------------------
if(COMPANION_DEV_MODE)
  set(COMPANION_DEV_ORIGIN "http://127.0.0.1:1420")
else()
  set(COMPANION_DEV_ORIGIN "")
endif()
configure_file(${app_dir}/build_config.hpp.in ${app_generated}/app/build_config.hpp @ONLY)

add_library(companion_app STATIC
  ${app_dir}/commands.cpp
  ${app_dir}/context.cpp
  ${app_dir}/icon_theme.cpp
  ${app_dir}/run.cpp
  ${app_dir}/sharing.cpp
  ${app_dir}/tray.cpp)
add_library(companion::app ALIAS companion_app)
embed_files(companion_app window_icon.hpp NAMESPACE companion::app NAME window_icon_rgba JOINED
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba)
add_dependencies(companion_app companion_icon_theme)
target_include_directories(companion_app PUBLIC ${app_generated})
target_link_libraries(companion_app PUBLIC companion_shell_gtk companion::core)

add_executable(rizavera-vozirar ${app_dir}/main.cpp ${app_generated}/packaged_page.cpp)
add_dependencies(rizavera-vozirar companion_packaged_page)
target_link_libraries(rizavera-vozirar PRIVATE companion_app)

# ---- Install and package ----------------------------------------------------
install(TARGETS rizavera-vozirar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT companion)
# The desktop entry is named after the application id: on Wayland that id is
# the window's app id, by which the desktop finds the entry (and its icon);
# on X11 the entry's StartupWMClass names the window's class.
install(FILES packaging/org.redivivi.vavezev.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT companion)
foreach(icon IN LISTS app_icons)
  string(REGEX MATCH "^([^=]+)=(.+)$" icon "${icon}")
  install(FILES icons/${CMAKE_MATCH_1} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${CMAKE_MATCH_2}/apps
          RENAME rizavera-vozirar.png COMPONENT companion)
endforeach()

# Its Debian package is described with the relay's in cmake/Packages.cmake.

# ---- Tests ------------------------------------------------------------------
if(BUILD_TESTING)
  include(${app_dir}/tests/tests.cmake)
endif()
