# End-to-end tests: the built application under Xvfb against the real relay,
# and its soaks. Included from tests/CMakeLists.txt when the application is built.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
pkg_check_modules(E2E_X11 REQUIRED IMPORTED_TARGET x11)

# The probe variant: the same application library with the probe page packaged.
set(probe_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/probe_page.cpp)
companion_pack_assets(e2e_probe_page ${probe_page_cpp} packaged_page
  ${CMAKE_CURRENT_LIST_DIR}/probe_page /bridge.js=${PROJECT_SOURCE_DIR}/src/bridge.js)

add_executable(rizavera-vozirar-probe ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp ${probe_page_cpp})
add_dependencies(rizavera-vozirar-probe e2e_probe_page)
target_link_libraries(rizavera-vozirar-probe PRIVATE companion::app)

add_executable(rizavera-vozirar-broken-context ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp ${probe_page_cpp})
add_dependencies(rizavera-vozirar-broken-context e2e_probe_page)
target_compile_definitions(rizavera-vozirar-broken-context PRIVATE PROBE_FAILING_CONTEXT)
target_link_libraries(rizavera-vozirar-broken-context PRIVATE companion::app)

add_executable(rizavera-vozirar-broken-setup ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp ${probe_page_cpp})
add_dependencies(rizavera-vozirar-broken-setup e2e_probe_page)
target_compile_definitions(rizavera-vozirar-broken-setup PRIVATE PROBE_FAILING_SETUP)
target_link_libraries(rizavera-vozirar-broken-setup PRIVATE companion::app)

# The stress variant for the bridge soak: the stress page packaged instead.
set(stress_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/stress_page.cpp)
companion_pack_assets(soak_stress_page ${stress_page_cpp} packaged_page
  ${PROJECT_SOURCE_DIR}/tests/soak/stress_page /bridge.js=${PROJECT_SOURCE_DIR}/src/bridge.js)
add_executable(rizavera-vozirar-stress ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp ${stress_page_cpp})
add_dependencies(rizavera-vozirar-stress soak_stress_page)
target_link_libraries(rizavera-vozirar-stress PRIVATE companion::app)

# The Wayland variant: a page that uses the keyboard commands as a presenter
# on a Wayland desktop does.
set(wayland_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/wayland_page.cpp)
companion_pack_assets(e2e_wayland_page ${wayland_page_cpp} packaged_page
  ${CMAKE_CURRENT_LIST_DIR}/wayland_page /bridge.js=${PROJECT_SOURCE_DIR}/src/bridge.js)
add_executable(rizavera-vozirar-wayland-probe ${CMAKE_CURRENT_LIST_DIR}/probe_main.cpp ${wayland_page_cpp})
add_dependencies(rizavera-vozirar-wayland-probe e2e_wayland_page)
target_link_libraries(rizavera-vozirar-wayland-probe PRIVATE companion::app)

# The Wayland screen source and the portal keyboard, driven line by line.
pkg_check_modules(E2E_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(screen_probe ${CMAKE_CURRENT_LIST_DIR}/screen_probe.cpp)
target_link_libraries(screen_probe PRIVATE companion::core PkgConfig::E2E_TURBOJPEG)

add_executable(x11_helper ${CMAKE_CURRENT_LIST_DIR}/x11_helper.cpp)
target_link_libraries(x11_helper PRIVATE PkgConfig::E2E_X11)

# Every program the end-to-end tests run, to build only those.
add_custom_target(e2e_programs)
add_dependencies(e2e_programs rizavera-vozirar rizavera-vozirar-probe rizavera-vozirar-broken-context
  rizavera-vozirar-broken-setup rizavera-vozirar-stress rizavera-vozirar-wayland-probe x11_helper screen_probe vavezev-relay)

# The e2e relay listens on the port of the compiled-in origin, with a
# certificate from the authority the build trusts besides the public roots.
if(NOT COMPANION_RELAY_ORIGIN MATCHES "^https://localhost:([0-9]+)$" OR NOT COMPANION_EXTRA_ROOT_CA)
  message(STATUS "End-to-end tests need COMPANION_RELAY_ORIGIN=https://localhost:PORT and COMPANION_EXTRA_ROOT_CA")
  return()
endif()
get_filename_component(e2e_ca_dir ${COMPANION_EXTRA_ROOT_CA} DIRECTORY)

set(e2e_artifacts ${CMAKE_BINARY_DIR}/e2e-artifacts)
set(e2e_env
  "COMPANION=$<TARGET_FILE:rizavera-vozirar>"
  "PROBE=$<TARGET_FILE:rizavera-vozirar-probe>"
  "STRESS=$<TARGET_FILE:rizavera-vozirar-stress>"
  "BROKEN_CONTEXT=$<TARGET_FILE:rizavera-vozirar-broken-context>"
  "BROKEN_SETUP=$<TARGET_FILE:rizavera-vozirar-broken-setup>"
  "RELAY=$<TARGET_FILE:vavezev-relay>"
  "X11_HELPER=$<TARGET_FILE:x11_helper>"
  "SCREEN_PROBE=$<TARGET_FILE:screen_probe>"
  "WAYLAND_PROBE=$<TARGET_FILE:rizavera-vozirar-wayland-probe>"
  "RELAY_ORIGIN=${COMPANION_RELAY_ORIGIN}"
  "TEST_CA_DIR=${e2e_ca_dir}"
  "ARTIFACTS=${e2e_artifacts}")

# An AddressSanitizer build (scripts/test: build/asan): full allocation
# stacks (the system libraries have no frame pointers), leak suppressions for
# system libraries, and the harness reads every report (see e2e_harness.py).
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  list(APPEND e2e_env
    "E2E_SANITIZER=address"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

set(e2e_tests
  WindowOpensAtItsSizeAndShowsThePage
  PageShowsWhileTheDesktopPortalNeverAnswers
  BridgeCommandsEventsAndPolicy
  PhoneCommandBecomesAKeyStroke
  TrayShowRaisesAndFocusesTheWindow
  TrayItemIsDrawnByAStatusNotifierHost
  TrayQuitExitsWithZeroDuringAPoll
  WindowCloseExitsWithZeroDuringAPoll
  CtrlQExitsWithZero
  ContextFailureExitsWith101
  SetupFailureExitsWith101
  MissingDisplayExitsWith101)
foreach(name IN LISTS e2e_tests)
  add_test(NAME e2e.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/companion_e2e.py -v E2E.test${name})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e TIMEOUT 120 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
endforeach()

# The packaged page in the product window: its QR Code at the default and the
# compact size is the session's remote URL; killed, its content process comes
# back with the running session while the key strokes go on.
foreach(name IN ITEMS QrCodeIsTheRemoteUrlAtBothSizes ThePageComesBackWithTheRunningSessionWhenItsProcessIsKilled)
  add_test(NAME e2e.PageWindow.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/page_window_e2e.py -v PageWindow.test${name})
  set_tests_properties(e2e.PageWindow.${name} PROPERTIES
    LABELS e2e TIMEOUT 120 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
endforeach()

# Behind a web proxy: tinyproxy on loopback named by the environment or by
# GNOME's settings, no_proxy, and a proxy that intercepts TLS.
foreach(name IN ITEMS SessionAndTapsGoThroughTheProxyThatTheEnvironmentNames
    SessionAndTapsGoThroughTheProxyOfTheDesktopsSettings NoProxyLetsTheRelayBeReachedDirectly
    AProxyThatInterceptsTlsIsRefusedWithATextThatNamesIt)
  add_test(NAME e2e.Proxy.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/proxy_e2e.py -v Proxy.test${name})
  set_tests_properties(e2e.Proxy.${name} PROPERTIES
    LABELS "e2e;proxy" TIMEOUT 120 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
endforeach()

# A real Wayland desktop: a headless GNOME compositor and the desktop portal
# on the test's own session bus, no X display. Its helpers need GTK and GIO
# from Debian's Python (python3-gi), whichever Python runs the other tests.
find_program(E2E_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(E2E_SYSTEM_PYTHON)
  foreach(name IN ITEMS PhoneTapsReachANativeWaylandWindowThroughThePortal
      TheFirstTapAfterTheGrantReachesAWindowOpenedAfterIt)
    add_test(NAME e2e.Wayland.${name}
      COMMAND dbus-run-session -- ${E2E_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_e2e.py
              -v WaylandDesktop.test${name})
    set_tests_properties(e2e.Wayland.${name} PROPERTIES
      LABELS "e2e;wayland" TIMEOUT 180 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
  endforeach()
  # The slide source on GNOME: the monitor through the portal and PipeWire,
  # in one session with the keyboard. No relay.
  add_test(NAME e2e.Wayland.TheMonitorComesAsSlidesAndTheKeysGoOnThroughTheSessionThatSharesIt
    COMMAND dbus-run-session -- ${E2E_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_screen_e2e.py
            -v WaylandScreen.testTheMonitorComesAsSlidesAndTheKeysGoOnThroughTheSessionThatSharesIt)
  set_tests_properties(e2e.Wayland.TheMonitorComesAsSlidesAndTheKeysGoOnThroughTheSessionThatSharesIt PROPERTIES
    LABELS "e2e;wayland" TIMEOUT 120 ENVIRONMENT "${e2e_env}")
  # KDE Plasma's compositor (KWin) with the KDE portal.
  add_test(NAME e2e.Wayland.Kde.PhoneTapsReachNativeAndXwaylandWindowsThroughThePortal
    COMMAND dbus-run-session -- ${E2E_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_e2e.py
            -v KdeDesktop.testPhoneTapsReachNativeAndXwaylandWindowsThroughThePortal)
  set_tests_properties(e2e.Wayland.Kde.PhoneTapsReachNativeAndXwaylandWindowsThroughThePortal PROPERTIES
    LABELS "e2e;wayland" TIMEOUT 180 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
endif()

# The product companion on a GNOME Wayland desktop (mutter nested in Xvfb, so
# that it can be photographed): the consent dialog and the panel after
# "Share", in e2e-artifacts/.
if(E2E_SYSTEM_PYTHON)
  add_test(NAME e2e.Wayland.ConsentDialogAndThePanelAfterShare
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${E2E_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_screens.py
            -v WaylandScreens.testTheConsentDialogAndThePanelAfterShare)
  set_tests_properties(e2e.Wayland.ConsentDialogAndThePanelAfterShare PROPERTIES
    LABELS "e2e;wayland" TIMEOUT 180 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
  # The same on KDE Plasma (KWin nested in Xvfb, the KDE portal, Plasma's
  # own dialog), the companion started as Plasma's menu starts it.
  add_test(NAME e2e.Wayland.Kde.ConsentDialogAndThePanelAfterShare
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${E2E_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/wayland_screens.py
            -v KdeScreens.testTheConsentDialogAndThePanelAfterShare)
  set_tests_properties(e2e.Wayland.Kde.ConsentDialogAndThePanelAfterShare PROPERTIES
    LABELS "e2e;wayland" TIMEOUT 180 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env}")
endif()

# The slide on the phone: a real slide show (the presentation program under
# mutter, on Xvfb), the companion and relay, the phone page in Chromium and a
# real notification server whose "Allow" the test clicks. Screenshots in
# e2e-artifacts/.
find_program(E2E_NODE node)
if(E2E_NODE)
  add_test(NAME e2e.Slides.ThePhoneShowsTheSlideAfterEachTap
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/slides_e2e.py
            -v Slides.testThePhoneShowsTheSlideAfterEachTapAndNothingWithoutASlideShowInFront)
  set_tests_properties(e2e.Slides.ThePhoneShowsTheSlideAfterEachTap PROPERTIES
    LABELS "e2e;slides" TIMEOUT 300 RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env};NODE=${E2E_NODE}")
endif()

# Soaks. The bridge soak: quiet stretches longer than the engine keeps an idle
# script context, then bursts of events, calls and replies, on a display
# without XTEST (key strokes fail there, as for an X11 program on a Wayland
# desktop, and every tap becomes an event). The long talk: taps one after
# another with the real application, its memory flat after a warm-up. Short
# runs here; SOAK=ON (scripts/test passes SOAK=1 through) makes them long.
if(SOAK)
  set(bridge_soak_env "SOAK_RUNS=12" "SOAK_ROUNDS=3" "SOAK_REST=25")
  set(long_talk_env "LONG_TALK_TAPS=10000")
  set(soak_timeout 7200)
else()
  set(bridge_soak_env "SOAK_RUNS=1" "SOAK_ROUNDS=2" "SOAK_REST=21")
  # A hundred taps: every one must arrive (memory is judged from 2,000 on).
  set(long_talk_env "LONG_TALK_TAPS=100")
  set(soak_timeout 300)
endif()
add_test(NAME e2e.BridgeSoak
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb --without XTEST
          ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/soak/bridge_soak.py)
add_test(NAME e2e.LongTalk
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb
          ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/soak/long_talk.py)
set_tests_properties(e2e.BridgeSoak PROPERTIES
  LABELS "e2e;soak" TIMEOUT ${soak_timeout} RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env};${bridge_soak_env}")
set_tests_properties(e2e.LongTalk PROPERTIES
  LABELS "e2e;soak" TIMEOUT ${soak_timeout} RESOURCE_LOCK relay-port ENVIRONMENT "${e2e_env};${long_talk_env}")

# The tests that share the relay's port run one after another: the longest
# chain in each layer that runs them. ctest starts the costliest tests first
# (until it has timings of its own), so these go first and the other tests
# fill the second CPU beside them instead of keeping the chain waiting.
get_property(tests_here DIRECTORY PROPERTY TESTS)
foreach(test IN LISTS tests_here)
  get_test_property(${test} RESOURCE_LOCK lock)
  if(lock STREQUAL "relay-port")
    set_tests_properties(${test} PROPERTIES COST 1000)
  endif()
endforeach()
