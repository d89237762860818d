# Unit tests of the application layer: commands, tray, context and packaged page.
add_executable(app_tests
  ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sharing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icon_theme_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packaged_page_test.cpp
  ${app_generated}/packaged_page.cpp)
add_dependencies(app_tests companion_packaged_page)
target_compile_definitions(app_tests PRIVATE
  PAGE_DIST_DIR="${COMPANION_PAGE_DIST}"
  WINDOW_ICON_RGBA="${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba"
  ICON_PNG="${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png")
target_link_libraries(app_tests PRIVATE companion_app companion::core_test_support companion_portal_test_support
  OpenSSL::Crypto GTest::gtest_main)
# The Wayland screen through the opener, on a PipeWire of the test's own.
if(TARGET companion_pipewire_test_support)
  target_sources(app_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sharing_pipewire_test.cpp)
  target_link_libraries(app_tests PRIVATE companion_pipewire_test_support companion_slide_test_support
    PkgConfig::PIPEWIRE)
endif()
gtest_discover_tests(app_tests PROPERTIES LABELS app TIMEOUT 60)
