# Unit tests of the shell layer's portable part.
companion_pack_assets(shell_fixture_page ${shell_generated}/fixture_page.cpp fixture_page
  ${CMAKE_CURRENT_LIST_DIR}/fixture_page)

add_executable(shell_tests
  ${CMAKE_CURRENT_LIST_DIR}/asset_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_protocol_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp
  ${shell_generated}/fixture_page.cpp)
add_dependencies(shell_tests shell_fixture_page)
target_compile_definitions(shell_tests PRIVATE SHELL_FIXTURE_PAGE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixture_page")
target_link_libraries(shell_tests PRIVATE companion_shell OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(shell_tests PROPERTIES LABELS app TIMEOUT 60)

# The system's URL launcher against a test portal on a bus of the test's own,
# with a script as the default browser.
add_executable(shell_url_launcher_tests ${CMAKE_CURRENT_LIST_DIR}/url_launcher_test.cpp)
target_link_libraries(shell_url_launcher_tests
  PRIVATE companion_shell_gtk companion_portal_test_support GTest::gtest_main)
gtest_discover_tests(shell_url_launcher_tests PROPERTIES LABELS app TIMEOUT 60 DISCOVERY_TIMEOUT 60)
