# The companion window's page: a Vite project at the repository root, built
# into dist/ (content-hashed file names), which the application packages.
#
# Included by the top-level CMakeLists.txt. The same file is also the build
# step itself: `page_dist` runs it with `cmake -P`, see the script part below.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- Build step: rebuild dist/ when it is missing or was built from other
  # inputs (page sources, package files or relay origin) than the current ones.
  #
  # dist/ is shared by every build folder of this source tree, so what it was
  # built from is recorded beside the sources; each build folder's stamp is
  # touched whenever dist/ changes under it, so whatever embeds dist/ re-runs.
  foreach(var PAGE_SOURCE_DIR PAGE_RELAY_ORIGIN PAGE_DIST_STAMP PAGE_NPM)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "page build step: ${var} is not set")
    endif()
  endforeach()

  set(record_dir "${PAGE_SOURCE_DIR}/build")
  set(record "${record_dir}/.page-dist-inputs")
  file(MAKE_DIRECTORY "${record_dir}")
  # Two build folders must not run Vite into the same dist/ at once.
  file(LOCK "${record_dir}/.page-dist.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
  if(NOT lock_result EQUAL 0)
    message(FATAL_ERROR "page build step: cannot lock ${record_dir}/.page-dist.lock: ${lock_result}")
  endif()

  file(GLOB_RECURSE inputs RELATIVE "${PAGE_SOURCE_DIR}"
    "${PAGE_SOURCE_DIR}/src/*" "${PAGE_SOURCE_DIR}/public/*")
  list(APPEND inputs index.html vite.config.js package.json package-lock.json)
  list(SORT inputs)
  set(signature "relay-origin ${PAGE_RELAY_ORIGIN}\n")
  foreach(input IN LISTS inputs)
    if(EXISTS "${PAGE_SOURCE_DIR}/${input}")
      file(SHA256 "${PAGE_SOURCE_DIR}/${input}" digest)
    else()
      set(digest missing)
    endif()
    string(APPEND signature "${digest} ${input}\n")
  endforeach()

  set(built "")
  if(EXISTS "${record}")
    file(READ "${record}" built)
  endif()

  if(NOT EXISTS "${PAGE_SOURCE_DIR}/dist/index.html" OR NOT built STREQUAL signature)
    if(NOT EXISTS "${PAGE_SOURCE_DIR}/node_modules/.package-lock.json"
       OR "${PAGE_SOURCE_DIR}/package-lock.json" IS_NEWER_THAN "${PAGE_SOURCE_DIR}/node_modules/.package-lock.json")
      message(STATUS "Installing the page's npm packages")
      execute_process(COMMAND "${PAGE_NPM}" ci --no-audit --no-fund
        WORKING_DIRECTORY "${PAGE_SOURCE_DIR}" RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "npm ci failed: ${result}")
      endif()
    endif()
    message(STATUS "Building the page for ${PAGE_RELAY_ORIGIN}")
    file(REMOVE "${record}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "VITE_RELAY_ORIGIN=${PAGE_RELAY_ORIGIN}" NO_COLOR=1
              "${PAGE_NPM}" run --silent build -- --logLevel warn
      WORKING_DIRECTORY "${PAGE_SOURCE_DIR}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "page build failed: ${result}")
    endif()
    file(WRITE "${record}" "${signature}")
    file(WRITE "${PAGE_DIST_STAMP}" "${signature}")
  elseif(NOT EXISTS "${PAGE_DIST_STAMP}")
    file(WRITE "${PAGE_DIST_STAMP}" "${signature}")
  else()
    file(READ "${PAGE_DIST_STAMP}" stamped)
    if(NOT stamped STREQUAL signature OR "${record}" IS_NEWER_THAN "${PAGE_DIST_STAMP}")
      # dist/ was rebuilt by another build folder since this one last looked.
      file(WRITE "${PAGE_DIST_STAMP}" "${signature}")
    endif()
  endif()
  file(LOCK "${record_dir}/.page-dist.lock" RELEASE)
  return()
endif()

# ---- Configure time.
find_program(VAVEZEV_NPM npm)
if(NOT VAVEZEV_NPM)
  message(WARNING "npm not found: the page (dist/) cannot be built or tested; run scripts/install-deps")
  return()
endif()

set(PAGE_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(PAGE_DIST_DIR "${PAGE_SOURCE_DIR}/dist")
set(PAGE_DIST_STAMP "${CMAKE_BINARY_DIR}/page/dist.stamp")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/page")

# Always runs, but only rebuilds dist/ (and touches the stamp) when it is
# stale; depend on ${PAGE_DIST_STAMP} to re-run after each page build.
add_custom_target(page_dist
  COMMAND "${CMAKE_COMMAND}"
          "-DPAGE_SOURCE_DIR=${PAGE_SOURCE_DIR}"
          "-DPAGE_RELAY_ORIGIN=${COMPANION_RELAY_ORIGIN}"
          "-DPAGE_DIST_STAMP=${PAGE_DIST_STAMP}"
          "-DPAGE_NPM=${VAVEZEV_NPM}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  BYPRODUCTS "${PAGE_DIST_STAMP}"
  WORKING_DIRECTORY "${PAGE_SOURCE_DIR}"
  COMMENT "Checking the page build (dist/)"
  VERBATIM)

if(BUILD_TESTING)
  find_program(VAVEZEV_NPX npx)
  add_test(NAME page_vitest
    COMMAND "${VAVEZEV_NPX}" --no-install vitest run
    WORKING_DIRECTORY "${PAGE_SOURCE_DIR}")
  set_tests_properties(page_vitest PROPERTIES
    LABELS page
    TIMEOUT 300
    ENVIRONMENT "VITE_RELAY_ORIGIN=${COMPANION_RELAY_ORIGIN};NO_COLOR=1;CI=1")

  # The built page in Debian's Chromium, with a fake native side; screenshots
  # go to test-results/page in the build folder.
  find_program(VAVEZEV_NODE node)
  find_program(VAVEZEV_ZBARIMG zbarimg)
  if(VAVEZEV_NODE AND VAVEZEV_ZBARIMG AND EXISTS /usr/bin/chromium)
    add_test(NAME page_browser
      COMMAND "${VAVEZEV_NODE}" --test --test-concurrency=1 tests/page/browser/
      WORKING_DIRECTORY "${PAGE_SOURCE_DIR}")
    set_tests_properties(page_browser PROPERTIES
      LABELS browser
      TIMEOUT 300
      ENVIRONMENT "VITE_RELAY_ORIGIN=${COMPANION_RELAY_ORIGIN};PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/test-results/page;NO_COLOR=1")
  else()
    message(STATUS "page_browser test skipped: node, zbarimg or /usr/bin/chromium missing")
  endif()
endif()
