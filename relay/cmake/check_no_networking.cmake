# Fails when a source of the relay's logic reaches a socket: Asio's I/O
# objects (each of them includes its socket types), the system's socket calls
# or OpenSSL's TLS layer. Run as:
#   cmake -DCOMPILER=... -DFLAGS=... -DSTANDARD=... -DINCLUDES=... -DIMPLICIT=... -DSOURCE_DIR=...
#         -DSOURCES=... -DSTAMP=...
#         -P check_no_networking.cmake
cmake_minimum_required(VERSION 3.25)
set(include_flags "")
list(REMOVE_DUPLICATES INCLUDES)
foreach(dir IN LISTS INCLUDES)
  # The compiler's own folders keep their place in its search order.
  if(NOT dir IN_LIST IMPLICIT)
    list(APPEND include_flags "-I${dir}")
  endif()
endforeach()
foreach(source IN LISTS SOURCES)
  execute_process(
    COMMAND ${COMPILER} ${FLAGS} ${STANDARD} ${include_flags} -M "${SOURCE_DIR}/${source}"
    OUTPUT_VARIABLE deps ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list the headers of relay/logic/${source}:\n${errors}")
  endif()
  string(REGEX MATCH "[^ \\\n]*(sys/socket\\.h|boost/asio/detail/socket_types\\.hpp|openssl/ssl\\.h)" hit "${deps}")
  if(hit)
    message(FATAL_ERROR "relay/logic/${source} includes ${hit}: sockets and TLS belong to relay/server")
  endif()
endforeach()
file(TOUCH "${STAMP}")
