# Installation layout and the Debian package.
#
#   cmake --install build                        service, configuration, unit, docs, Modeler template
#   cmake --install build --component devtools   quillon-devgateway, quillon-httpecho
#
# With CMAKE_INSTALL_PREFIX=/usr the configuration goes to /etc/quillon and
# the log directory is /var/log/quillon (GNUInstallDirs' rule for /usr);
# with another prefix both live under it.
include(GNUInstallDirs)

set(QUILLON_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit (relative: under the install prefix)")
set(QUILLON_LOGDIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/quillon")
set(QUILLON_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillon")
set(QUILLON_BIN "${CMAKE_INSTALL_FULL_BINDIR}/quillon")

install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)

# The installed configuration logs into QUILLON_LOGDIR.
file(READ ${PROJECT_SOURCE_DIR}/etc/quillon.yaml _conf)
string(REPLACE "/var/log/quillon" "${QUILLON_LOGDIR}" _conf "${_conf}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/config.yaml CONTENT "${_conf}")
# The package narrows the modes of the configuration (0640 root:quillon) and
# of the environment file (0600) with dpkg-statoverride in its postinst.
install(FILES ${PROJECT_BINARY_DIR}/packaging/config.yaml
  DESTINATION ${QUILLON_CONFDIR} COMPONENT service)

configure_file(${PROJECT_SOURCE_DIR}/packaging/quillon.service.in
  ${PROJECT_BINARY_DIR}/packaging/quillon.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quillon.logrotate.in
  ${PROJECT_BINARY_DIR}/packaging/quillon.logrotate @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quillon.service
  DESTINATION ${QUILLON_SYSTEMD_UNITDIR} COMPONENT service)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quillon.logrotate
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME quillon COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillon.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME quillon COMPONENT service)

# The Modeler element template of the HTTP task, for modellers to import.
install(FILES ${PROJECT_SOURCE_DIR}/etc/modeler/quillon-http-task.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quillon/modeler COMPONENT service)

file(GLOB _docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_docs} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
# The monitoring files the README's observability section describes.
install(FILES ${PROJECT_SOURCE_DIR}/etc/prometheus/prometheus.yml ${PROJECT_SOURCE_DIR}/etc/prometheus/alerts.yml
  ${PROJECT_SOURCE_DIR}/etc/prometheus/grafana-dashboard.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus COMPONENT service)

if(TARGET quillon-devgateway AND TARGET quillon-httpecho)
  install(TARGETS quillon-devgateway quillon-httpecho
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devtools EXCLUDE_FROM_ALL)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
