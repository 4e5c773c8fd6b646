# Job files into and out of containers and the clean-up of finished containers: sources
# and tests added to provider_system.
find_package(LibArchive REQUIRED)
target_sources(provider_system PRIVATE
  src/engine/system/file_arms.cpp
  src/engine/docker/container/cleanup.cpp
  src/engine/docker/container/copy_in.cpp
  src/engine/docker/container/copy_out.cpp
  src/engine/docker/container/stream_to_bucket.cpp)
target_link_libraries(provider_system PRIVATE engine)

vorn_test(provider_files_tests
  SOURCES tests/engine/system/file_copy_test.cpp
  LIBS provider_system test_support LibArchive::LibArchive
  LABELS unit
  TIMEOUT 120)
target_include_directories(provider_files_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)
target_link_libraries(provider_files_tests PRIVATE test_support_headers)

vorn_test(provider_files_engine_tests
  SOURCES tests/engine/system/file_commands_test.cpp
  LIBS provider_system test_support LibArchive::LibArchive
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_files_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)

# The clean-up looks at every labelled container of the engine: it runs alone.
add_executable(provider_cleanup_engine_tests tests/engine/system/cleanup_test.cpp)
target_link_libraries(provider_cleanup_engine_tests PRIVATE provider_system test_support
  GTest::gmock GTest::gtest_main)
target_include_directories(provider_cleanup_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine/system)
gtest_discover_tests(provider_cleanup_engine_tests
  DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS engine TIMEOUT 120 RUN_SERIAL TRUE)
