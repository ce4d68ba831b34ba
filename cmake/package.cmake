# CPack: the Debian package quillon_<version>_amd64.deb (scripts/package.sh).
# Only the service component goes into it; the dev tools stay out.
set(QUILLON_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_gen ${PROJECT_BINARY_DIR}/packaging)

# Debian wants the copyright and a max-compressed, timestamp-free changelog
# beside the docs.
install(FILES ${QUILLON_DEB_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
add_custom_command(OUTPUT ${_gen}/changelog.gz
  COMMAND gzip -9n -c ${QUILLON_DEB_DIR}/changelog > ${_gen}/changelog.gz
  DEPENDS ${QUILLON_DEB_DIR}/changelog VERBATIM)
add_custom_target(quillon_changelog ALL DEPENDS ${_gen}/changelog.gz)
install(FILES ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
add_custom_command(OUTPUT ${_gen}/quillon.1.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/quillon.1 > ${_gen}/quillon.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quillon.1 VERBATIM)
add_custom_target(quillon_manpage ALL DEPENDS ${_gen}/quillon.1.gz)
install(FILES ${_gen}/quillon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)

# Maintainer scripts: the paths they touch follow the install layout.
foreach(script postinst prerm postrm conffiles)
  configure_file(${QUILLON_DEB_DIR}/${script}.in ${_gen}/control/${script} @ONLY)
endforeach()
file(CHMOD ${_gen}/control/postinst ${_gen}/control/prerm ${_gen}/control/postrm
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${_gen}/control/conffiles FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillon maintainers <quillon@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP-request job worker for a Zeebe workflow engine")
# CPack puts the summary first and indents these lines itself.
set(CPACK_PACKAGE_DESCRIPTION "quillon activates jobs of one job type from a Zeebe gateway, resolves the
references in each job's HTTP task configuration (process variables, the
clock, platform records read with per-project tokens kept in Redis), sends
the HTTP request it describes and completes or fails the job.

The package runs it as the systemd service quillon.service under the
system user quillon, configured by /etc/quillon/config.yaml.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser and dpkg-statoverride run in the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_gen}/control/conffiles;${_gen}/control/postinst;${_gen}/control/prerm;${_gen}/control/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_COMPONENTS_ALL service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
