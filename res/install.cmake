# Resources built into the program, and what is installed beside it.

# The icon image becomes a C++ array among the program's resources.
set(QUORVANE_ICON_PNG ${CMAKE_SOURCE_DIR}/res/icon.png)
set(QUORVANE_ICON_CPP ${CMAKE_BINARY_DIR}/generated/main_icon.cpp)
add_custom_command(
  OUTPUT ${QUORVANE_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVANE_ICON_PNG} -DOUTPUT=${QUORVANE_ICON_CPP}
          -P ${CMAKE_SOURCE_DIR}/res/embed.cmake
  DEPENDS ${QUORVANE_ICON_PNG} ${CMAKE_SOURCE_DIR}/res/embed.cmake
  COMMENT "Embedding the icon")
target_sources(quorvane_resources PRIVATE ${QUORVANE_ICON_CPP})

# The tray's host kind is asked over the session bus when the toolkit has it.
find_package(Qt6 QUIET COMPONENTS DBus)
if(TARGET Qt6::DBus)
  target_link_libraries(quorvane_platform PUBLIC Qt6::DBus)
  target_compile_definitions(quorvane_platform PRIVATE QUORVANE_HAVE_DBUS=1)
endif()

# The desktop's icons, drawn from one design by res/draw_icon.py.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/res/icons/quorvane-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quorvane.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/res/icons/quorvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/res/org.quorvane.Quorvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/res/org.quorvane.Quorvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Ports 23 and 113 are privileged: let the programs just installed take
# them without running as root (the program, and the one it becomes
# without a window: exec gives a program only its own file's
# capabilities). The paths are those of this install (its prefix and
# DESTDIR are known only now); when the capability cannot be set, one line
# for each program says so and how to do it by hand.
set(QUORVANE_BINDIR ${CMAKE_INSTALL_BINDIR})
set(QUORVANE_SERVICE_DIR ${QUORVANE_SERVICE_LIBEXECDIR})
string(CONFIGURE [[
  set(programs)
  foreach(place "@QUORVANE_BINDIR@/quorvane" "@QUORVANE_SERVICE_DIR@/@QUORVANE_SERVICE_NAME@")
    if(NOT IS_ABSOLUTE "${place}")
      set(place "${CMAKE_INSTALL_PREFIX}/${place}")
    endif()
    list(APPEND programs "$ENV{DESTDIR}${place}")
  endforeach()
  find_program(QUORVANE_SETCAP setcap PATHS /usr/sbin /sbin NO_CACHE)
  foreach(program IN LISTS programs)
    set(result "setcap is not installed")
    if(QUORVANE_SETCAP)
      execute_process(COMMAND "${QUORVANE_SETCAP}" cap_net_bind_service=+ep "${program}"
                      RESULT_VARIABLE result ERROR_VARIABLE reason OUTPUT_QUIET)
      if(NOT result EQUAL 0)
        string(STRIP "${reason}" reason)
        if(reason)
          set(result "${reason}")
        else()
          set(result "setcap ended with ${result}")
        endif()
      endif()
    endif()
    if(NOT result EQUAL 0)
      message(STATUS "Could not allow ${program} to take ports below 1024 (${result}); "
                     "by hand: sudo setcap cap_net_bind_service=+ep ${program}")
    endif()
  endforeach()
]] quorvane_setcap_code @ONLY)
install(CODE "${quorvane_setcap_code}")

# The manual page, its footer naming the version of this build (the page
# in the tree names it too, so it reads right unbuilt as well).
set(QUORVANE_PAGE ${CMAKE_SOURCE_DIR}/res/quorvane.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVANE_PAGE})
file(READ ${QUORVANE_PAGE} quorvane_page)
string(REGEX REPLACE "(\n?\\.TH [^\n]*\"Quorvane )[^\"]*\"" "\\1${PROJECT_VERSION}\"" quorvane_page "${quorvane_page}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/quorvane.1 CONTENT "${quorvane_page}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/quorvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The system service, installed but not enabled. systemd looks under the
# prefix's lib/systemd/system (/usr/lib, /usr/local/lib, ...), and its
# ExecStart must be the program of this install, whose prefix is known
# only now: the unit is written at install time.
# Its Documentation= names the manual page as man:quorvane(1) where man
# finds it without help; under any other prefix it names the page's file,
# so `systemctl help` and `systemd-analyze verify` find it there too.
set(QUORVANE_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/res/quorvane.service.in)
set(QUORVANE_MANDIR ${CMAKE_INSTALL_MANDIR})
string(CONFIGURE [[
  set(bindir "@QUORVANE_BINDIR@")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
  endif()
  set(QUORVANE_PROGRAM "${bindir}/quorvane")
  set(mandir "@QUORVANE_MANDIR@")
  if(NOT IS_ABSOLUTE "${mandir}")
    set(mandir "${CMAKE_INSTALL_PREFIX}/${mandir}")
  endif()
  if(mandir MATCHES "^/usr(/local)?(/share)?/man/?$")
    set(QUORVANE_DOCUMENTATION "man:quorvane(1)")
  else()
    set(QUORVANE_DOCUMENTATION "file:${mandir}/man1/quorvane.1")
  endif()
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quorvane.service")
  message(STATUS "Installing: ${unit}")
  configure_file("@QUORVANE_UNIT_TEMPLATE@" "${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]] quorvane_unit_code @ONLY)
install(CODE "${quorvane_unit_code}")
