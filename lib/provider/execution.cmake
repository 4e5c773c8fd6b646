# Command execution: the command task with its heartbeat, the Docker command executor and
# its arms, the engine connection, the container context with its working directory,
# images, containers, execs and logs, the forwarding of their streams, job files into and
# out of containers and the clean-up of finished containers.
find_package(LibArchive REQUIRED)

vorn_library(provider_execution
  SOURCES
    src/execution/arms_containers.cpp
    src/execution/arms_files.cpp
    src/execution/cleanup.cpp
    src/execution/command_task.cpp
    src/execution/connection.cpp
    src/execution/executor.cpp
    src/execution/job_bucket.cpp
    src/execution/containers/attach_flags.cpp
    src/execution/containers/container_context.cpp
    src/execution/containers/container_list.cpp
    src/execution/containers/container_processes.cpp
    src/execution/containers/container_reference.cpp
    src/execution/containers/container_work_dir.cpp
    src/execution/containers/create.cpp
    src/execution/containers/logs.cpp
    src/execution/containers/remove_container.cpp
    src/execution/containers/start.cpp
    src/execution/exec/exec.cpp
    src/execution/exec/exec_watch.cpp
    src/execution/files/copy_from_container.cpp
    src/execution/files/copy_into_container.cpp
    src/execution/files/stream_to_bucket.cpp
    src/execution/images/pull_image.cpp
    src/execution/streams/container_output.cpp
    src/execution/streams/copy_frames.cpp
    src/execution/streams/forwarding_failure.cpp
    src/execution/streams/log_keeping.cpp
    src/execution/streams/log_reading.cpp
    src/execution/streams/output_forwarding.cpp
    src/execution/streams/output_sink.cpp
    src/execution/streams/stdin_forwarding.cpp
    src/execution/streams/stop_watch.cpp
  PUBLIC_LIBS engine provider_worker provider_core vornlib_client vornlib_messages
    base Boost::headers
  PRIVATE_LIBS json config_store)

vorn_test(provider_execution_tests
  SOURCES
    tests/execution/command_task_test.cpp
    tests/execution/executor_test.cpp
    tests/execution/worker_results_test.cpp
  LIBS provider_execution config_store platform test_support
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_execution_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution ${CMAKE_CURRENT_SOURCE_DIR}/tests/worker)
target_link_libraries(provider_execution_tests PRIVATE test_support_headers)

# The run time's thread under the worker's real work (the lag probe); its secret store is
# the Secret Service, so its main answers as the store's helper.
vorn_test(provider_lag_tests
  SOURCES tests/execution/lag_test.cpp
  LIBS provider_execution config_store platform test_support
  MAIN test_support_secret_store_main
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_lag_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution ${CMAKE_CURRENT_SOURCE_DIR}/tests/worker)
target_link_libraries(provider_lag_tests PRIVATE test_support_headers)

vorn_test(provider_execution_engine_tests
  SOURCES tests/execution/engine_commands_test.cpp
  LIBS provider_execution test_support
  LABELS engine
  TIMEOUT 120
  PODMAN "*")
target_include_directories(provider_execution_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution)

# Images, containers, execs and logs.
vorn_test(provider_containers_tests
  SOURCES
    tests/execution/requests_test.cpp
    tests/execution/streams/forwarding_test.cpp
    tests/execution/containers/fake_engine_test.cpp
    tests/execution/streams/head_bound_test.cpp
    tests/execution/streams/broken_streams_test.cpp
    tests/execution/streams/cut_output_test.cpp
    tests/execution/streams/log_keeping_test.cpp
    tests/execution/exec/fake_engine_exec_test.cpp
  LIBS provider_execution config_store test_support
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_containers_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution)

vorn_test(provider_containers_engine_tests
  SOURCES
    tests/execution/containers/engine_test.cpp
    tests/execution/containers/image_without_ps_test.cpp
    tests/execution/streams/cut_streams_test.cpp
    tests/execution/streams/cut_end_test.cpp
    tests/execution/exec/cut_exec_test.cpp
  LIBS provider_execution config_store test_support
  LABELS engine
  TIMEOUT 300
  PODMAN "*")
target_include_directories(provider_containers_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution)

# Job files into and out of containers and the clean-up of finished containers.
vorn_test(provider_files_tests
  SOURCES tests/execution/files/file_copy_test.cpp
  LIBS provider_execution test_support LibArchive::LibArchive
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_files_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution)
target_link_libraries(provider_files_tests PRIVATE test_support_headers)

vorn_test(provider_files_engine_tests
  SOURCES
    tests/execution/files/file_commands_test.cpp
    tests/execution/files/stop_during_copy_test.cpp
  LIBS provider_execution config_store platform test_support LibArchive::LibArchive
  LABELS engine
  TIMEOUT 120
  PODMAN "*")
target_include_directories(provider_files_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution ${CMAKE_CURRENT_SOURCE_DIR}/tests/worker)

# The clean-up looks at every labelled container of the engine: it runs alone.
add_executable(provider_cleanup_engine_tests tests/execution/cleanup_test.cpp)
target_link_libraries(provider_cleanup_engine_tests PRIVATE provider_execution test_support
  GTest::gmock GTest::gtest test_support_engine_main)
target_include_directories(provider_cleanup_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/execution)
vorn_test_order(order 120 engine)
gtest_discover_tests(provider_cleanup_engine_tests
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS engine TIMEOUT 120 RUN_SERIAL TRUE ${order})
vorn_label_program(provider_cleanup_engine_tests engine)
vorn_podman_tests(provider_cleanup_engine_tests "*" RUN_SERIAL)
