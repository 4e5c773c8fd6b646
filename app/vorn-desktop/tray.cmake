# The tray: menu, pause and resume, schedule presets, the GTK + Ayatana indicator shell,
# and their tests (unit: through a recording fake; desktop: the running agent driven
# over D-Bus on a virtual display).
#
# The shell loads GLib, GObject, GIO, GTK, gdk-pixbuf and the indicator at run time
# (src/ui/desktop_libraries), taking only the types from their headers: the executable
# links none of the desktop stack, so a headless agent maps neither a GUI library nor
# GLib. The tests link GLib themselves, to drive the tray and to make pictures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TRAY_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
# Only the tests use gdk-pixbuf directly (to write pictures of other formats).
pkg_check_modules(TRAY_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_library(vorn_desktop_ui STATIC
  src/ui/desktop_libraries.cpp
  src/ui/gtk_tray.cpp
  src/ui/icon.cpp
  src/ui/pause_menu.cpp
  src/ui/schedule_menu.cpp
  src/ui/tray.cpp
  src/ui/tray_shell.cpp
  src/ui/tray_ui.cpp)
target_include_directories(vorn_desktop_ui PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(vorn_desktop_ui
  PUBLIC provider_worker config_store base
  PRIVATE platform vorn_fmt Threads::Threads)
vorn_headers_of(vorn_desktop_ui PUBLIC PkgConfig::TRAY_GLIB)

vorn_test(vorn_desktop_ui_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ui/icon_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ui/schedule_menu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ui/tray_test.cpp
  LIBS vorn_desktop_ui config_store platform PkgConfig::TRAY_PIXBUF test_support
  TIMEOUT 120)
target_include_directories(vorn_desktop_ui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/ui)
target_link_libraries(vorn_desktop_ui_tests PRIVATE test_support_headers)

# Without --headless the executable runs the tray.
target_link_libraries(vorn-desktop PRIVATE vorn_desktop_ui)

# With a display: the agent's tray on Xvfb, driven over a private D-Bus session.
add_executable(vorn_desktop_tray_tests ${CMAKE_CURRENT_LIST_DIR}/tests/ui/tray_desktop_test.cpp)
target_link_libraries(vorn_desktop_tray_tests PRIVATE
  vorn_desktop_ui test_support test_support_tray PkgConfig::TRAY_GLIB PkgConfig::TRAY_PIXBUF
  GTest::gtest_main)
target_link_libraries(vorn_desktop_tray_tests PRIVATE test_support_headers)
add_test(NAME vorn_desktop_tray
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/ui/with-desktop.sh
          $<TARGET_FILE:vorn_desktop_tray_tests>)
set_tests_properties(vorn_desktop_tray PROPERTIES
  LABELS desktop TIMEOUT 300
  ENVIRONMENT "VORN_TRAY_PROGRAM=$<TARGET_FILE:vorn-desktop>")
vorn_label_program(vorn_desktop_tray_tests desktop)
add_dependencies(vorn_desktop_tray_tests vorn-desktop)

# With a display: the GTK shell in the test's own process, its loop ended while changes
# are asked for from other threads.
add_executable(vorn_desktop_gtk_tray_tests ${CMAKE_CURRENT_LIST_DIR}/tests/ui/gtk_tray_test.cpp)
target_link_libraries(vorn_desktop_gtk_tray_tests PRIVATE
  vorn_desktop_ui config_store platform PkgConfig::TRAY_GLIB GTest::gtest_main)
target_include_directories(vorn_desktop_gtk_tray_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/ui)
target_link_libraries(vorn_desktop_gtk_tray_tests PRIVATE test_support_headers)
add_test(NAME vorn_desktop_gtk_tray
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests/ui/with-desktop.sh
          $<TARGET_FILE:vorn_desktop_gtk_tray_tests>)
set_tests_properties(vorn_desktop_gtk_tray PROPERTIES LABELS desktop TIMEOUT 120)
vorn_label_program(vorn_desktop_gtk_tray_tests desktop)
