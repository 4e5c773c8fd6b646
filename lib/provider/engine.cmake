# The Docker Engine client (transport, streams, encoding) and, later, command execution.
vorn_library(provider_engine
  SOURCES
    src/engine/docker/client.cpp
    src/engine/docker/encoding.cpp
    src/engine/docker/error.cpp
    src/engine/docker/http.cpp
    src/engine/docker/stream.cpp
    src/engine/docker/transport.cpp
  PUBLIC_LIBS base Boost::headers
  PRIVATE_LIBS vornlib_json)

vorn_test(provider_engine_tests
  SOURCES
    tests/engine/docker/encoding_test.cpp
    tests/engine/docker/error_test.cpp
    tests/engine/docker/stream_test.cpp
    tests/engine/docker/http_test.cpp
    tests/engine/docker/client_fake_test.cpp
  LIBS provider_engine
  LABELS unit)
target_include_directories(provider_engine_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

vorn_test(provider_engine_live_tests
  SOURCES tests/engine/docker/engine_test.cpp
  LIBS provider_engine
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_engine_live_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
