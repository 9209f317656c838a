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
