# The sources of every library and program are compiled together, all of a target's in
# one object in the test builds and four to an object in the shipped one: each of them
# instantiates much the same Asio, fmt and GoogleTest templates, which are then made once
# per object, not once per file (under half the compile time of the clang builds, and of
# the shipped build; a target's sources in one object take a fifth less again than four
# to an object). A file's own names (its anonymous namespace, its constants) are then
# shared within an object: a name used by two files of one target is an error to rename,
# not to work around.
#
# CMake's own unity build includes each file by its absolute path, so that the object of
# a fresh clone differs from every object ccache holds; these objects include their files
# by their path in the source tree, found through -iquote at the tree's root, which ccache
# takes relative to the checkout (CCACHE_BASEDIR).
#
# The shipped executable keeps four to an object: what g++ inlines at -O2 follows what an
# object holds, and its size and hot functions were measured so.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(vorn_unity_default 4)
else()
  set(vorn_unity_default 0)
endif()
set(VORN_UNITY_BATCH ${vorn_unity_default} CACHE STRING
  "Sources compiled into one object (0: all of a target's)")

# g++ takes a file included into the object as a header of it, and then warns of every
# coroutine frame of a header's template that holds one of the file's lambdas (a type of
# the anonymous namespace): true of a header, not of a file compiled alone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

function(vorn_compile_together_target target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "\\.cpp$")
  list(LENGTH cpp_sources count)
  if(count LESS 2)
    return()
  endif()
  set(per_object ${VORN_UNITY_BATCH})
  if(per_object EQUAL 0)
    set(per_object ${count})
  endif()
  set(index 0)
  foreach(source ${cpp_sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE
      OUTPUT_VARIABLE absolute)
    file(RELATIVE_PATH in_tree ${CMAKE_SOURCE_DIR} ${absolute})
    math(EXPR batch "${index} / ${per_object}")
    string(APPEND content_${batch} "#include \"${in_tree}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR last "(${count} - 1) / ${per_object}")
  set(objects)
  foreach(batch RANGE ${last})
    set(object ${binary_dir}/CMakeFiles/${target}.together/${batch}.cpp)
    file(CONFIGURE OUTPUT ${object} CONTENT "${content_${batch}}" @ONLY)
    list(APPEND objects ${object})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${objects} ${sources})
  target_compile_options(${target} PRIVATE "SHELL:-iquote ${CMAKE_SOURCE_DIR}")
endfunction()

# vorn_compile_together(<directory>)
# Every C++ library and program in the folder and below.
function(vorn_compile_together directory)
  vorn_targets_below(${directory} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      vorn_compile_together_target(${target})
    endif()
  endforeach()
endfunction()
