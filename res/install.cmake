# Resources built into the program, and what is installed beside it.

# The icon image becomes a C++ array in the platform library.
set(QUORVANE_ICON_PNG ${CMAKE_SOURCE_DIR}/res/icon.png)
set(QUORVANE_ICON_CPP ${CMAKE_BINARY_DIR}/generated/main_icon.cpp)
add_custom_command(
  OUTPUT ${QUORVANE_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVANE_ICON_PNG} -DOUTPUT=${QUORVANE_ICON_CPP}
          -P ${CMAKE_SOURCE_DIR}/res/embed.cmake
  DEPENDS ${QUORVANE_ICON_PNG} ${CMAKE_SOURCE_DIR}/res/embed.cmake
  COMMENT "Embedding the icon")
target_sources(quorvane_platform PRIVATE ${QUORVANE_ICON_CPP})

# The tray's host kind is asked over the session bus when the toolkit has it.
find_package(Qt6 QUIET COMPONENTS DBus)
if(TARGET Qt6::DBus)
  target_link_libraries(quorvane_platform PUBLIC Qt6::DBus)
  target_compile_definitions(quorvane_platform PRIVATE QUORVANE_HAVE_DBUS=1)
endif()

install(FILES ${QUORVANE_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps
        RENAME quorvane.png)
install(FILES ${CMAKE_SOURCE_DIR}/res/icon-48.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME quorvane.png)
install(FILES ${CMAKE_SOURCE_DIR}/res/org.quorvane.Quorvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Ports 23 and 113 are privileged: let the installed program take them
# without running as root, where the installer may set file capabilities.
install(CODE "
  set(program \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/quorvane\")
  find_program(SETCAP setcap PATHS /usr/sbin /sbin)
  if(SETCAP)
    execute_process(COMMAND \${SETCAP} cap_net_bind_service=+ep \${program} RESULT_VARIABLE result ERROR_QUIET)
    if(NOT result EQUAL 0)
      message(STATUS \"Could not allow \${program} to take ports below 1024; see the README\")
    endif()
  endif()
")
