# The HTTP client (libcurl's multi interface on Asio), the server API operations and the
# job-file transfer.
find_package(CURL REQUIRED)
set(VORN_SERVER_HOST "api.vorncompute.example" CACHE STRING
    "Host of the built-in server address (https, port 8000, path /api/v0)")

set(VORNLIB_CLIENT_SOURCES
  src/client/api.cpp
  src/client/buckets.cpp
  src/client/charset.cpp
  src/client/client.cpp
  src/client/delivery.cpp
  src/client/easy_pool.cpp
  src/client/head.cpp
  src/client/http.cpp
  src/client/multi.cpp
  src/client/operation.cpp
  src/client/proxy.cpp
  src/client/rules.cpp
  src/client/transfer.cpp)
set(VORNLIB_CLIENT_TESTS
  tests/client/api_test.cpp
  tests/client/buckets_test.cpp
  tests/client/charset_test.cpp
  tests/client/client_test.cpp
  tests/client/delivery_test.cpp
  tests/client/proxy_test.cpp)

vorn_library(vornlib_client
  SOURCES ${VORNLIB_CLIENT_SOURCES}
  PUBLIC_LIBS vornlib_errors vornlib_messages base Boost::headers
  PRIVATE_LIBS CURL::libcurl)
target_compile_definitions(vornlib_client PRIVATE VORN_SERVER_HOST="${VORN_SERVER_HOST}")

# test_support (tests/support) is defined later in the workspace; CMake resolves it then.
vorn_test(vornlib_client_tests
  SOURCES ${VORNLIB_CLIENT_TESTS}
  LIBS vornlib_client test_support
  TIMEOUT 120)
target_include_directories(vornlib_client_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
