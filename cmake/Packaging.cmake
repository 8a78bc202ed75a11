# Install rules for the manual page and the Debian package built by
# `cpack -G DEB` in the build directory. The program itself is installed by the
# install(TARGETS ...) rule of the top-level CMakeLists.txt, thruvex-report and
# its page by report/CMakeLists.txt.
#
# CPack runs this same file again as its pre-build script, in the staging tree
# of the package: Debian ships manual pages compressed, while `cmake --install`
# installs the page plain.
if(NOT COMMAND install)  # only CPack scripts lack install()
  file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
  foreach(page IN LISTS pages)
    # -n leaves out name and time stamp, so the same page gives the same bytes.
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${page}: ${failed}")
    endif()
  endforeach()
  return()
endif()

install(FILES "${PROJECT_SOURCE_DIR}/docs/thruvex.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(THRUVEX_DEB_MAINTAINER "The thruvex developers <thruvex@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "thruvex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The thruvex developers")
set(CPACK_PACKAGE_CONTACT "${THRUVEX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network throughput benchmark for IPv4 over TCP and UDP")
set(CPACK_PACKAGE_DESCRIPTION
    "thruvex measures the throughput between two hosts: one runs as the server, the other as the client, which for each block size sends blocks to the server for six seconds and then receives blocks from it for six seconds, and prints the rate of both directions. Over UDP it also prints the share of datagrams lost in each direction. thruvex-report turns that output into JSON or CSV, draws it with gnuplot, writes it as a self-contained web page and compares the medians of several runs as a regression gate.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")  # thruvex_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${THRUVEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends is worked out by dpkg-shlibdeps from the libraries the binary links.
# The architecture is the build machine's (dpkg --print-architecture), which
# matches those libraries: a -m32 build on amd64 depends on the lib32 runtime
# packages. A package for i386 systems is built on one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# thruvex-report --plot runs gnuplot; everything else works without it.
if(TARGET thruvex-report)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox | gnuplot")
endif()

set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_FILE}")

set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")

include(CPack)
