# `make install` / `cmake --install <tree> [--prefix P]` with DESTDIR: the service, its systemd
# unit and sysusers.d file, the README, and the shipped base configuration of a proxy node.
include(GNUInstallDirs)

# Relative to the prefix; systemd looks in <prefix>/lib/... for both /usr and /usr/local.
set(VYR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "systemd system unit folder, below the install prefix")
set(VYR_SYSUSERSDIR "lib/sysusers.d" CACHE STRING "sysusers.d folder, below the install prefix")

install(TARGETS vyr RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES packaging/vyr.sysusers DESTINATION "${VYR_SYSUSERSDIR}" RENAME vyr.conf)
# The node's base configuration, whatever files the folder holds (scripts keep their mode);
# looked for at install time, so a folder that came after the tree was configured is shipped too.
install(CODE "
  if(EXISTS \"${PROJECT_SOURCE_DIR}/packaging/haproxy\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/vyr\" TYPE DIRECTORY
         USE_SOURCE_PERMISSIONS FILES \"${PROJECT_SOURCE_DIR}/packaging/haproxy\")
  endif()
")

# The unit names the installed binary and README, so it is written at install time, when the
# prefix is final (`cmake --install --prefix` may change it).
install(CODE "
  set(VYR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VYR_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/vyr.service.in\" \"${PROJECT_BINARY_DIR}/packaging/vyr.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VYR_SYSTEMD_UNITDIR}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/vyr.service\")
")
