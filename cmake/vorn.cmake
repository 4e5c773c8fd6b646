include(GoogleTest)

# vorn_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its public headers under include/ and private ones under src/.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vorn_test(<name> SOURCES ... LIBS ... LABELS ... [TIMEOUT seconds] [MAIN target]
#           [PODMAN filter])
# A GoogleTest executable whose cases are discovered when ctest runs, each case a
# test of its own carrying the given labels (unit, engine, keyring, desktop, e2e). MAIN
# names the target that gives it its main instead of GoogleTest's. PODMAN: a program of a
# real engine, whose main is test_support_engine_main; the cases the GoogleTest filter
# names run once more against Podman (vorn_podman_tests).
function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;MAIN;PODMAN" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ARG_PODMAN)
    set(ARG_MAIN test_support_engine_main)
  elseif(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest ${ARG_MAIN})
  target_compile_options(${name} PRIVATE ${VORN_NO_FUZZ_COVERAGE})
  vorn_test_order(order ${ARG_TIMEOUT} ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${order})
  vorn_label_program(${name} ${ARG_LABELS})
  if(ARG_PODMAN)
    vorn_podman_tests(${name} "${ARG_PODMAN}" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vorn_podman_tests(<target> <filter> [TIMEOUT seconds] [RUN_SERIAL])
# The cases of a real engine's test program that the GoogleTest filter names, run against
# Podman: each a test "podman.<case>" with the label podman, the program given
# "--engine=podman" (its main must be test_support_engine_main).
function(vorn_podman_tests target filter)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  vorn_test_order(order ${ARG_TIMEOUT} podman)
  set(properties LABELS podman TIMEOUT ${ARG_TIMEOUT} ${order})
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX podman.
    TEST_FILTER ${filter}
    EXTRA_ARGS --engine=podman
    PROPERTIES ${properties})
  vorn_label_program(${target} podman)
endfunction()

# vorn_test_order(<out variable> <timeout> <label>...)
# The test properties that have ctest start the tests of a real engine (labels engine,
# e2e, podman) before the others, the longest bounded first: they hold the longest tests
# of the run (up to two minutes of streams cut and read again, a minute's wait for the
# clean-up's grace), which would otherwise start late and end the run with one of them
# alone. ctest orders by the times it measured in the build folder where it has them.
function(vorn_test_order out timeout)
  set(${out} PARENT_SCOPE)
  foreach(label engine e2e podman)
    if(label IN_LIST ARGN)
      set(${out} COST ${timeout} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# vorn_label_program(<target> <label>...)
# Adds a test program to the target `programs_<label>` of each of its labels, so that a
# build that runs only some labels (scripts/test.sh's sanitizer build) builds only their
# programs and what they depend on.
function(vorn_label_program target)
  foreach(label ${ARGN})
    if(NOT TARGET programs_${label})
      add_custom_target(programs_${label})
    endif()
    add_dependencies(programs_${label} ${target})
  endforeach()
endfunction()

# vorn_built_file(<test target> <macro> <path>)
# Defines <macro> for the test program as a string: the path of a built file (a
# $<TARGET_FILE:…>, say) or a source folder relative to the program's own folder, which
# test_support::built_file resolves when the test runs. An absolute path would name the
# checkout and keep ccache from finding the program's objects in any other checkout.
function(vorn_built_file test macro path)
  target_compile_definitions(${test} PRIVATE
    "${macro}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${test}>>\"")
endfunction()

# vorn_headers_of(<target> <PUBLIC|PRIVATE> <library target>...)
# The include folders and compile options of libraries, without linking them: for code
# that takes the types from a library's headers and loads the library itself at run time
# (platform/loaded_library.h), so that the executable has no dependency on it.
# The values are taken here, as the imported targets are seen only where they are found.
function(vorn_headers_of target scope)
  foreach(library ${ARGN})
    get_target_property(includes ${library} INTERFACE_INCLUDE_DIRECTORIES)
    if(includes)
      target_include_directories(${target} SYSTEM ${scope} ${includes})
    endif()
    get_target_property(options ${library} INTERFACE_COMPILE_OPTIONS)
    if(options)
      target_compile_options(${target} ${scope} ${options})
    endif()
  endforeach()
endfunction()

# vorn_targets_below(<directory> <out variable>)
# Every target made in the folder and the folders below it.
function(vorn_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    vorn_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
