# Fails when a file of the shell includes a header of the companion's core:
# the shell and the core share the include root companion/, so the link line
# alone does not keep them apart. Run as:
#   cmake -DSHELL_DIR=... -DSTAMP=... -P check_no_core.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files "${SHELL_DIR}/*.cpp" "${SHELL_DIR}/*.hpp" "${SHELL_DIR}/*.h")
foreach(file IN LISTS files)
  file(STRINGS "${file}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([./]*core/|[^\">]*/core/)")
  if(hits)
    list(GET hits 0 hit)
    message(FATAL_ERROR "${file}: ${hit}: the shell names nothing of the core (the application hands it state)")
  endif()
endforeach()
file(TOUCH "${STAMP}")
