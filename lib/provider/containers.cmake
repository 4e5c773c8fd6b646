# Images, containers, execs and logs: sources and tests added to provider_system.
target_sources(provider_system PRIVATE
  src/engine/system/container_arms.cpp
  src/engine/docker/container/create.cpp
  src/engine/docker/container/exec.cpp
  src/engine/docker/container/forwarding.cpp
  src/engine/docker/container/logs.cpp
  src/engine/docker/container/pull.cpp
  src/engine/docker/container/start.cpp)
target_link_libraries(provider_system PRIVATE config_store provider_util)

vorn_test(provider_containers_tests
  SOURCES
    tests/engine/containers/requests_test.cpp
    tests/engine/containers/forwarding_test.cpp
    tests/engine/containers/fake_engine_test.cpp
    tests/engine/containers/head_bound_test.cpp
  LIBS provider_system config_store test_support
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_containers_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)

vorn_test(provider_containers_engine_tests
  SOURCES tests/engine/containers/engine_test.cpp
  LIBS provider_system config_store test_support
  LABELS engine
  TIMEOUT 300)
target_include_directories(provider_containers_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)
