# Tests of the companion core. Included from core.cmake when BUILD_TESTING is on.
set(core_tests_dir ${CMAKE_CURRENT_LIST_DIR})

# Certificate authorities made for the test run: one the tests trust, and
# another that they do not.
set(core_test_ca ${CMAKE_CURRENT_BINARY_DIR}/core-test-ca)
set(core_other_ca ${CMAKE_CURRENT_BINARY_DIR}/core-other-ca)
add_test_authorities(companion_core_test_ca ${core_test_ca} ${core_other_ca})

find_package(OpenSSL REQUIRED)
# Test support: a scriptable TLS server, the recording keyboard backend and
# the recording application handle.
add_library(companion_core_test_support STATIC
  ${core_tests_dir}/support/tls_test_server.cpp
  ${core_tests_dir}/support/keyboard_recording.cpp)
add_library(companion::core_test_support ALIAS companion_core_test_support)
target_include_directories(companion_core_test_support PUBLIC ${core_tests_dir})
target_link_libraries(companion_core_test_support
  PUBLIC companion::core OpenSSL::SSL Threads::Threads nlohmann_json::nlohmann_json)

# Slides for tests and benchmarks: a picture drawn like a slide, and JPEGs
# decoded to check what a slide shows.
add_library(companion_slide_test_support STATIC
  ${core_tests_dir}/support/slide_picture.cpp
  ${core_tests_dir}/support/decoded_jpeg.cpp)
target_include_directories(companion_slide_test_support PUBLIC ${core_tests_dir})
target_link_libraries(companion_slide_test_support PUBLIC PkgConfig::TURBOJPEG)

# Unit tests: pure logic, simulated time and the recording keyboard.
add_executable(companion_core_unit_tests
  ${core_tests_dir}/relay_records_test.cpp
  ${core_tests_dir}/keyboard_test.cpp
  ${core_tests_dir}/poll_loop_test.cpp
  ${core_tests_dir}/proxy_test.cpp
  ${core_tests_dir}/capture_pacing_test.cpp
  ${core_tests_dir}/slide_image_test.cpp)
target_link_libraries(companion_core_unit_tests PRIVATE companion::core companion_core_test_support
  companion_slide_test_support GTest::gtest_main)
gtest_discover_tests(companion_core_unit_tests TEST_LIST companion_core_unit_list
  PROPERTIES LABELS native TIMEOUT 60
  DISCOVERY_TIMEOUT 60)
label_threaded_tests(companion_core_unit_tests companion_core_unit_list)

# The slide's key agreement and sealed messages, both sides in C++.
add_executable(companion_core_seal_tests ${core_tests_dir}/slide_seal_test.cpp)
target_link_libraries(companion_core_seal_tests PRIVATE companion::core GTest::gtest_main)
gtest_discover_tests(companion_core_seal_tests PROPERTIES LABELS native TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# The sharing flow on its worker, with phones that agree and seal for real.
add_executable(companion_core_share_tests ${core_tests_dir}/slide_share_test.cpp)
target_link_libraries(companion_core_share_tests PRIVATE companion::core GTest::gtest_main)
gtest_discover_tests(companion_core_share_tests TEST_LIST companion_core_share_list
  PROPERTIES LABELS native TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
label_threaded_tests(companion_core_share_tests companion_core_share_list)

# Integration: the HTTPS client and a poll task against a TLS server on loopback.
add_executable(companion_core_https_tests ${core_tests_dir}/relay_client_test.cpp)
add_dependencies(companion_core_https_tests companion_core_test_ca)
target_compile_definitions(companion_core_https_tests PRIVATE
  COMPANION_TEST_CA_DIR="${core_test_ca}" COMPANION_OTHER_CA_DIR="${core_other_ca}")
target_link_libraries(companion_core_https_tests PRIVATE companion::core companion_core_test_support GTest::gtest_main)
gtest_discover_tests(companion_core_https_tests TEST_LIST companion_core_https_list
  PROPERTIES LABELS native TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
label_threaded_tests(companion_core_https_tests companion_core_https_list)

# The built-in roots, and the embedding step on the folders of a machine where
# a root was added locally: Mozilla's list (one public root) and, in
# etc/ssl/certs, that root, the local one and the bundle of both.
set(roots_fixture ${CMAKE_CURRENT_BINARY_DIR}/core-roots-fixture)
add_test_authorities(companion_core_roots_fixture_ca ${roots_fixture}/public-ca ${roots_fixture}/local-ca)
set(fixture_mozilla ${roots_fixture}/usr/share/ca-certificates/mozilla)
set(fixture_certs ${roots_fixture}/etc/ssl/certs)
add_custom_command(
  OUTPUT ${fixture_mozilla}/Public_Test_Root.crt ${fixture_certs}/ca-certificates.crt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${fixture_mozilla} ${fixture_certs}
  COMMAND ${CMAKE_COMMAND} -E copy ${roots_fixture}/public-ca/ca.pem ${fixture_mozilla}/Public_Test_Root.crt
  COMMAND ${CMAKE_COMMAND} -E copy ${roots_fixture}/public-ca/ca.pem ${fixture_certs}/Public_Test_Root.pem
  COMMAND ${CMAKE_COMMAND} -E copy ${roots_fixture}/local-ca/ca.pem ${fixture_certs}/Local_Test_Root.pem
  COMMAND sh -c "cat \"$1\" \"$2\" > \"$3\"" sh ${fixture_certs}/Public_Test_Root.pem
          ${fixture_certs}/Local_Test_Root.pem ${fixture_certs}/ca-certificates.crt
  DEPENDS ${roots_fixture}/public-ca/ca.pem ${roots_fixture}/local-ca/ca.pem
  COMMENT "Making the trusted roots of a machine with a locally added root"
  VERBATIM)
add_executable(companion_core_roots_tests ${core_tests_dir}/built_in_roots_test.cpp)
companion_embed_roots(companion_core_roots_tests fixture_public_roots.hpp fixture_public_roots
  ${fixture_mozilla}/Public_Test_Root.crt)
companion_embed_roots(companion_core_roots_tests fixture_public_and_extra_roots.hpp fixture_public_and_extra_roots
  ${fixture_mozilla}/Public_Test_Root.crt ${roots_fixture}/local-ca/ca.pem)
add_dependencies(companion_core_roots_tests companion_core_roots_fixture_ca)
target_compile_definitions(companion_core_roots_tests PRIVATE
  COMPANION_PUBLIC_ROOTS_DIR="${COMPANION_PUBLIC_ROOTS_DIR}" COMPANION_EXTRA_ROOT_CA_FILE="${COMPANION_EXTRA_ROOT_CA}"
  COMPANION_ROOTS_FIXTURE_DIR="${roots_fixture}")
target_link_libraries(companion_core_roots_tests PRIVATE companion::core companion_core_test_support GTest::gtest_main)
gtest_discover_tests(companion_core_roots_tests
  PROPERTIES LABELS native TIMEOUT 60
  DISCOVERY_TIMEOUT 60)

# Real key strokes on a private X server.
add_executable(companion_core_x11_tests ${core_tests_dir}/x11_key_test.cpp)
target_link_libraries(companion_core_x11_tests PRIVATE companion::core PkgConfig::XTEST GTest::gtest_main)
add_test(NAME companion_core_x11_keys
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb $<TARGET_FILE:companion_core_x11_tests>
          --gtest_filter=X11Keyboard.*)
add_test(NAME companion_core_x11_no_server
  COMMAND $<TARGET_FILE:companion_core_x11_tests> --gtest_filter=X11KeyboardWithoutServer.*)
set_tests_properties(companion_core_x11_keys companion_core_x11_no_server PROPERTIES LABELS "native;threads" TIMEOUT 120)
# A display number on which no server runs.
set_tests_properties(companion_core_x11_no_server PROPERTIES ENVIRONMENT DISPLAY=:4093)

# The slide show's screen on a private X server: windows without a window
# manager, then under the desktop's own (mutter).
add_executable(companion_core_screen_tests ${core_tests_dir}/x11_screen_test.cpp)
target_link_libraries(companion_core_screen_tests PRIVATE companion::core companion_slide_test_support
  PkgConfig::X11_CAPTURE GTest::gtest_main)
add_test(NAME companion_core_x11_screen
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb $<TARGET_FILE:companion_core_screen_tests>
          --gtest_filter=X11Screen.*)
add_test(NAME companion_core_x11_screen_window_manager
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb $<TARGET_FILE:companion_core_screen_tests>
          --gtest_filter=X11ScreenWithWindowManager.*)
set_tests_properties(companion_core_x11_screen companion_core_x11_screen_window_manager
  PROPERTIES LABELS "native;threads" TIMEOUT 120)
add_dependencies(threaded_test_programs companion_core_screen_tests)

# The portal keyboard against a test portal on a bus of the test's own.
add_library(companion_portal_test_support STATIC
  ${core_tests_dir}/support/private_bus.cpp
  ${core_tests_dir}/support/test_portal.cpp)
target_include_directories(companion_portal_test_support PUBLIC ${core_tests_dir})
target_link_libraries(companion_portal_test_support PUBLIC PkgConfig::GIO Threads::Threads)
add_executable(companion_core_portal_tests ${core_tests_dir}/portal_keyboard_test.cpp)
target_link_libraries(companion_core_portal_tests
  PRIVATE companion::core companion_portal_test_support GTest::gtest_main)
set(portal_test_properties LABELS native TIMEOUT 120)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  list(APPEND portal_test_properties ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${core_tests_dir}/support/glib.tsan.supp")
endif()
gtest_discover_tests(companion_core_portal_tests TEST_LIST companion_core_portal_list
  PROPERTIES ${portal_test_properties}
  DISCOVERY_TIMEOUT 60)
label_threaded_tests(companion_core_portal_tests companion_core_portal_list)

# The consent notifications against a notification service on a bus of the test's own.
add_executable(companion_core_consent_tests ${core_tests_dir}/consent_notification_test.cpp)
target_link_libraries(companion_core_consent_tests
  PRIVATE companion::core companion_portal_test_support GTest::gtest_main)
gtest_discover_tests(companion_core_consent_tests TEST_LIST companion_core_consent_list
  PROPERTIES ${portal_test_properties}
  DISCOVERY_TIMEOUT 60)
label_threaded_tests(companion_core_consent_tests companion_core_consent_list)

add_dependencies(threaded_test_programs companion_core_x11_tests)
native_test_programs(companion_core_unit_tests companion_core_seal_tests companion_core_share_tests
  companion_core_https_tests companion_core_roots_tests companion_core_x11_tests companion_core_screen_tests
  companion_core_portal_tests companion_core_consent_tests)

# Not a test: times key strokes (see the file for how to run it).
add_executable(companion_key_stroke_bench ${core_tests_dir}/key_stroke_bench.cpp)
target_link_libraries(companion_key_stroke_bench PRIVATE companion::core)

# Not a test: times poll requests on one connection and on new ones.
add_executable(companion_relay_poll_bench ${core_tests_dir}/relay_poll_bench.cpp)
add_dependencies(companion_relay_poll_bench companion_core_test_ca)
target_compile_definitions(companion_relay_poll_bench PRIVATE COMPANION_TEST_CA_DIR="${core_test_ca}")
target_link_libraries(companion_relay_poll_bench PRIVATE companion::core companion_core_test_support)

# The Wayland screen source against a video stream of the test's own, on a
# PipeWire (daemon and WirePlumber) that the test starts in a folder of its own.
find_program(PIPEWIRE_DAEMON pipewire)
find_program(WIREPLUMBER_DAEMON wireplumber)
if(PIPEWIRE_DAEMON AND WIREPLUMBER_DAEMON)
  # The private PipeWire and a video source on it, as a desktop's screen.
  add_library(companion_pipewire_test_support STATIC
    ${core_tests_dir}/support/private_pipewire.cpp
    ${core_tests_dir}/support/pipewire_producer.cpp)
  target_link_libraries(companion_pipewire_test_support PUBLIC companion_portal_test_support
    PRIVATE PkgConfig::PIPEWIRE)
  set_source_files_properties(${core_tests_dir}/support/pipewire_producer.cpp PROPERTIES COMPILE_OPTIONS -Wno-pedantic)
  add_executable(companion_core_pipewire_tests ${core_tests_dir}/pipewire_screen_test.cpp)
  target_link_libraries(companion_core_pipewire_tests PRIVATE companion::core companion_pipewire_test_support
    PkgConfig::PIPEWIRE PkgConfig::TURBOJPEG GTest::gtest_main)
  target_compile_options(companion_core_pipewire_tests PRIVATE -Wno-pedantic)
  gtest_discover_tests(companion_core_pipewire_tests TEST_LIST companion_core_pipewire_list
    PROPERTIES LABELS native TIMEOUT 60
    DISCOVERY_TIMEOUT 60)
  native_test_programs(companion_core_pipewire_tests)
  # Not among the threaded tests: ThreadSanitizer does not see PipeWire's own
  # synchronisation (eventfds and lock-free rings in a library built without it).
else()
  message(STATUS "The PipeWire screen tests need pipewire and wireplumber (scripts/install-deps)")
endif()
