# Debian packages, one per program, made by CPack in the build folder
# (cpack -G DEB; -D CPACK_COMPONENTS_ALL=relay makes only the relay's):
#   rizavera-vozirar  the desktop companion, when the application is built
#   vavezev-relay     the relay, its systemd unit, an example configuration
#                     and the deployment samples
# The runtime libraries of each are declared from what its binary links, by
# dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME redivivi-vavezev)
set(CPACK_PACKAGE_VENDOR "Redivivi")
set(CPACK_PACKAGE_CONTACT "Redivivi <packages@redivivi.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Redivivi Vavezev")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_COMPONENTS_ALL)
if(VAVEZEV_BUILD_APP)
  list(APPEND CPACK_COMPONENTS_ALL companion)
  set(CPACK_DEBIAN_COMPANION_PACKAGE_NAME rizavera-vozirar)
  set(CPACK_DEBIAN_COMPANION_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_COMPANION_DESCRIPTION "Redivivi Vavezev desktop companion")
endif()
if(VAVEZEV_BUILD_RELAY)
  list(APPEND CPACK_COMPONENTS_ALL relay)
  set(CPACK_DEBIAN_RELAY_PACKAGE_NAME vavezev-relay)
  set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_RELAY_DESCRIPTION "Vavezev relay: where a presenter's phone remote and the desktop companion meet")
  set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "nginx | caddy, redis-server")
  set(relay_packaging ${PROJECT_SOURCE_DIR}/relay/packaging)
  set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
      ${relay_packaging}/conffiles ${relay_packaging}/postinst ${relay_packaging}/prerm ${relay_packaging}/postrm)
  set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
