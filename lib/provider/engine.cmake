# The Docker Engine client (transport, streams, encoding). Its error type is a target of
# its own, so that the provider's error enumeration can wrap it without depending on the
# client (which the command execution built on both would otherwise make a cycle).
vorn_library(provider_engine_error
  SOURCES src/engine/docker/error.cpp
  PUBLIC_LIBS base Boost::headers)

vorn_library(provider_engine
  SOURCES
    src/engine/docker/client.cpp
    src/engine/docker/encoding.cpp
    src/engine/docker/http.cpp
    src/engine/docker/stream.cpp
    src/engine/docker/transport.cpp
  PUBLIC_LIBS provider_engine_error base Boost::headers
  PRIVATE_LIBS vornlib_json)

vorn_test(provider_engine_tests
  SOURCES
    tests/engine/docker/encoding_test.cpp
    tests/engine/docker/error_test.cpp
    tests/engine/docker/stream_test.cpp
    tests/engine/docker/http_test.cpp
    tests/engine/docker/client_fake_test.cpp
  LIBS provider_engine test_support
  LABELS unit)
target_include_directories(provider_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(provider_engine_tests PRIVATE VORN_FUZZ_DIR="${CMAKE_SOURCE_DIR}/fuzz")

vorn_test(provider_engine_live_tests
  SOURCES tests/engine/docker/engine_test.cpp
  LIBS provider_engine test_support_headers
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_engine_live_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
