# add_test_authorities(<target> <folder>...)
# A target that makes a local certificate authority with a server certificate
# for localhost (ca.pem, server.pem, server.key) in each folder, for tests that
# talk TLS on loopback.
function(add_test_authorities target)
  set(outputs)
  set(commands)
  foreach(dir IN LISTS ARGN)
    list(APPEND outputs ${dir}/ca.pem ${dir}/server.pem ${dir}/server.key)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-local-ca ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    ${commands}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-local-ca
    COMMENT "Making test certificate authorities (${target})"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
