# The server's systemd unit, made from dist/systemd/thruvex.service.in.
#
# `cmake --install` lays it down as <prefix>/lib/systemd/system/thruvex.service
# (debian/rules moves it to /lib/systemd/system), with ExecStart= the program
# as installed. The path is worked out at install time, because the prefix is
# only known then: `cmake --install --prefix DIR` installs under another
# prefix than the one configured. Nothing enables the unit.
#
# The build tree gets a copy that starts the program just built,
# dist/systemd/thruvex.service, which .ci/service.sh checks with
# systemd-analyze.
set(THRUVEX_UNIT_TEMPLATE "${PROJECT_SOURCE_DIR}/dist/systemd/thruvex.service.in")
set(THRUVEX_UNIT_DIR "${PROJECT_BINARY_DIR}/dist/systemd")

set(THRUVEX_PROGRAM "$<TARGET_FILE:thruvex>")
configure_file("${THRUVEX_UNIT_TEMPLATE}" "${THRUVEX_UNIT_DIR}/thruvex.service.in" @ONLY)
file(GENERATE OUTPUT "${THRUVEX_UNIT_DIR}/thruvex.service" INPUT "${THRUVEX_UNIT_DIR}/thruvex.service.in")

# install(TARGETS thruvex) puts the program in CMAKE_INSTALL_BINDIR, relative
# to the prefix unless it was configured absolute; the unit names that path.
set(install_unit [=[
  set(bindir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
  endif()
  set(THRUVEX_PROGRAM "${bindir}/thruvex")
  configure_file("@THRUVEX_UNIT_TEMPLATE@" "@THRUVEX_UNIT_DIR@/installed/thruvex.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "@THRUVEX_UNIT_DIR@/installed/thruvex.service")
]=])
string(CONFIGURE "${install_unit}" install_unit @ONLY)
install(CODE "${install_unit}")
