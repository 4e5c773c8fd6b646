# The worker: the shared worker record, the worker thread and its dispatcher, the node
# client, the session state machine with the Run step, and the hand-off of commands to
# tasks of their own. The capability step and the command task plug in through
# WorkerServices (worker/services.h).
vorn_library(provider_worker
  SOURCES
    src/worker/client.cpp
    src/worker/dispatcher.cpp
    src/worker/hand_off.cpp
    src/worker/services.cpp
    src/worker/session.cpp
    src/worker/state.cpp
    src/worker/worker.cpp
  PUBLIC_LIBS provider_core vornlib_client vornlib_messages base Boost::headers
  PRIVATE_LIBS config_store)

vorn_test(provider_worker_tests
  SOURCES
    tests/worker/hand_off_test.cpp
    tests/worker/node_client_test.cpp
    tests/worker/shared_worker_test.cpp
    tests/worker/state_test.cpp
    tests/worker/dispatcher_test.cpp
  LIBS provider_worker config_store platform test_support
  TIMEOUT 120)
target_include_directories(provider_worker_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/worker)
target_link_libraries(provider_worker_tests PRIVATE test_support_headers)
