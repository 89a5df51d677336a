# The Debian package (scripts/package.sh runs `cpack -G DEB` in a Release tree): the install
# rules of the top-level CMakeLists.txt, plus what a Debian system expects next to them — manual
# pages, a copyright file and a changelog, compressed the way dpkg packages carry them.

if(UNIX AND NOT APPLE)
  # Manual pages and the changelog are stored gzip-compressed, without a time stamp or file name
  # in the header so that two builds of the same sources give the same bytes.
  find_program(TOLVO_GZIP gzip)
  set(TOLVO_PKG_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${TOLVO_PKG_DIR})
  function(tolvo_gzipped source out_var)
    get_filename_component(name ${source} NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    if(TOLVO_GZIP)
      execute_process(COMMAND ${TOLVO_GZIP} -9 -n -c ${source}
        OUTPUT_FILE ${TOLVO_PKG_DIR}/${name}.gz RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${source}")
      endif()
      set(${out_var} ${TOLVO_PKG_DIR}/${name}.gz PARENT_SCOPE)
    else()
      set(${out_var} ${source} PARENT_SCOPE)
    endif()
  endfunction()

  foreach(page tolvo-daemon.1 tolvo-stats.1 tolvo-hook.1 tolvo-devsim.1)
    tolvo_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page} page_file)
    install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()

  tolvo_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog changelog_file)
  install(FILES ${changelog_file} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The newest changelog entry names the version being packaged; a release that bumps one and
  # not the other would ship a package whose changelog contradicts its own version.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^tolvo \\(${PROJECT_VERSION}\\) ")
    message(WARNING "packaging/changelog starts with '${changelog_head}', "
                    "but the project version is ${PROJECT_VERSION}")
  endif()

  # `strip` leaves the compiler's version stamp (the .comment section) in the programs; Debian's
  # packages drop it along with the symbols.
  if(CMAKE_OBJCOPY)
    foreach(program tolvo-daemon tolvo-stats tolvo-hook tolvo-devsim)
      if(NOT TARGET ${program})
        continue()
      endif()
      install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
          set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\")
          execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${program}\"
            RESULT_VARIABLE rc)
          if(NOT rc EQUAL 0)
            message(FATAL_ERROR \"objcopy could not drop .comment from \${program}\")
          endif()
        endif()")
    endforeach()
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(TOLVO_PACKAGE_MAINTAINER
  "Seed 50e692e7 maintainers <maintainers@users.noreply.c-seed-50e692e7.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TOLVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desk display daemon for Claude and GitHub activity")
# Wrapped by hand: CPack copies the lines into the control file as they are.
set(CPACK_PACKAGE_DESCRIPTION [=[
Tolvo feeds a small ESP32-S3 desk display with a live summary of a
developer's day: Claude rate limits with reset countdowns, today's Claude
Code spend, tokens and model split from the local session logs (and from
remote hosts over ssh), GitHub issues and pull requests waiting on you,
GitHub Actions status and Copilot usage. It sends one compact JSON record
per poll to the device over Bluetooth LE or USB serial, and runs with a
tray icon and settings window, or headless as a systemd user service.

This package also contains tolvo-stats, which prints the day's numbers
from the Claude Code logs and daily, monthly and per-conversation reports
over all of them and your ssh hosts; tolvo-hook, the Claude Code hook
command that puts "Claude needs you" on the device; and tolvo-devsim, a
virtual desk device on a pseudo-terminal.]=])
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies are read from the programs themselves by dpkg-shlibdeps. What they load or
# run at run time is added by hand: Qt loads its platform plugins (the windowed daemon aborts
# without one), Bluetooth LE goes through BlueZ's bluetoothd, and remote hosts are reached with
# the ssh client (python3 is needed on those hosts, not on this one). A Secret Service keeps the
# GitHub token out of the settings file; without one the daemon stores it there, owner-only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, bluez")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")

include(CPack)
