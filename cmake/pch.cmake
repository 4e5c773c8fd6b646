# One precompiled header per build for the heavy headers almost every object includes
# (Asio with its coroutines, fmt, GoogleTest and gMock), made once by the target vorn_pch
# and reused by every C++ library and program: parsing them took seconds of each object's
# compilation. Beast stays out: only the fake servers of tests/support include it, and a
# larger header costs every object its loading.
#
# A precompiled header serves only compilations with the same flags and definitions as
# its own, so every user gets the definitions and the -pthread that only some of them
# had from their libraries (fmt's, GoogleTest's, GLib's): harmless to the others, and the
# compiler rejects a header made otherwise (g++ through -Winvalid-pch and -Werror).
#
# Only with g++: clang's header holds the paths of the checkout it was made in, so that
# ccache, which finds a g++ header the same in every clone, would find none of the objects
# of a clang build made in another folder (the next CI run's), and those builds would be
# made whole every time. Nor in the shipped build: there the header changes what g++
# inlines (it then finds out-of-bounds copies in std::string's operator+ that it does not
# find without), and the shipped code is measured as it is made without it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR VORN_SHIPPED_BUILD)
  function(vorn_reuse_pch directory)
  endfunction()
  return()
endif()

set(VORN_PCH_HEADERS
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/local/stream_protocol.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>
  <boost/asio/write.hpp>
  <boost/system/system_error.hpp>
  <fmt/format.h>
  <gtest/gtest.h>
  <gmock/gmock.h>)

add_library(vorn_pch_usage INTERFACE)
target_compile_options(vorn_pch_usage INTERFACE -pthread)
foreach(library fmt::fmt GTest::gtest GTest::gmock)
  get_target_property(definitions ${library} INTERFACE_COMPILE_DEFINITIONS)
  if(definitions)
    target_compile_definitions(vorn_pch_usage INTERFACE ${definitions})
  endif()
  get_target_property(options ${library} INTERFACE_COMPILE_OPTIONS)
  if(options)
    target_compile_options(vorn_pch_usage INTERFACE ${options})
  endif()
endforeach()

add_library(vorn_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(vorn_pch PRIVATE
  Boost::headers vorn_fmt GTest::gtest GTest::gmock vorn_pch_usage)
target_precompile_headers(vorn_pch PRIVATE ${VORN_PCH_HEADERS})

# vorn_reuse_pch(<directory>)
# Every static library, object library and executable of C++ in the folder and below
# compiles with vorn_pch's header. Shared libraries are made with other flags (-fPIC) and
# keep to their own headers.
function(vorn_reuse_pch directory)
  vorn_targets_below(${directory} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(target STREQUAL "vorn_pch" OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM vorn_pch)
    target_link_libraries(${target} PRIVATE vorn_pch_usage)
  endforeach()
endfunction()
