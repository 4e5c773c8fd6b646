# Command execution: the command task with its heartbeat, the Docker command executor,
# the engine connection and the container context with its working directory.
vorn_library(provider_system
  SOURCES
    src/engine/docker/connection.cpp
    src/engine/docker/container/context.cpp
    src/engine/docker/container/list.cpp
    src/engine/docker/container/work_dir.cpp
    src/engine/system/command_task.cpp
    src/engine/system/executor.cpp
  PUBLIC_LIBS engine provider_worker provider_errors vornlib_client vornlib_messages
    base Boost::headers
  PRIVATE_LIBS json)
target_include_directories(provider_system PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

vorn_test(provider_system_tests
  SOURCES
    tests/engine/system/command_task_test.cpp
    tests/engine/system/executor_test.cpp
    tests/engine/system/worker_results_test.cpp
  LIBS provider_system config_store platform test_support
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_system_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system ${CMAKE_CURRENT_SOURCE_DIR}/tests/worker)
target_link_libraries(provider_system_tests PRIVATE test_support_headers)

vorn_test(provider_system_engine_tests
  SOURCES tests/engine/system/engine_commands_test.cpp
  LIBS provider_system test_support
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_system_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)

# Each group of arms keeps its sources and tests in a file of its own.
include(${CMAKE_CURRENT_SOURCE_DIR}/containers.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/files.cmake)
