# The configuration store, its records, the weekly schedule, the per-user directories
# and the machine identity. Included by CMakeLists.txt as the `store` part.
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

vorn_library(config_store
  SOURCES
    src/config_file_error.cpp
    src/config_paths.cpp
    src/config_store.cpp
    src/config_watch.cpp
    src/directories.cpp
    src/file_replacement.cpp
    src/load_and_save.cpp
    src/open_config_file.cpp
    src/records.cpp
    src/reload.cpp
    src/schedule.cpp
    src/secret_passwords.cpp
    src/secret_retry.cpp
    src/uuid.cpp
    src/yaml_forms.cpp
    src/yaml_reader.cpp
    src/yaml_writer.cpp
  PUBLIC_LIBS base config_errors platform
  PRIVATE_LIBS PkgConfig::YAML)

vorn_test(config_store_tests
  SOURCES
    tests/all_configs_test.cpp
    tests/config_watch_test.cpp
    tests/directories_uuid_test.cpp
    tests/records_test.cpp
    tests/schedule_test.cpp
  LIBS config_store)
# The process-wide store is created once per process: its test has a program of its own,
# whose main answers as the secret store's helper.
vorn_test(config_process_store_tests
  SOURCES tests/config_store_test.cpp
  LIBS config_store
  MAIN test_support_secret_store_main)
foreach(test config_store_tests config_process_store_tests)
  target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${test} PRIVATE test_support_headers)
endforeach()

# The store against a real Secret Service, started and stopped by the wrapper script.
add_executable(config_keyring_tests tests/keyring_store_test.cpp)
target_link_libraries(config_keyring_tests PRIVATE config_store test_support_secret_store_main)
target_link_libraries(config_keyring_tests PRIVATE test_support_headers)
add_test(NAME config_keyring
  COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh
          $<TARGET_FILE:config_keyring_tests>)
set_tests_properties(config_keyring PROPERTIES LABELS keyring TIMEOUT 120)
vorn_label_program(config_keyring_tests keyring)

# Crash safety of saves: the store in a program of its own, killed at random points and
# run with a failing write, fsync or rename (tests/support's fail_nth library).
add_executable(config_saver tests/crash/config_saver.cpp)
target_link_libraries(config_saver PRIVATE config_store)
vorn_test(config_crash_tests
  SOURCES tests/crash/crash_test.cpp
  LIBS config_store test_support
  LABELS crash
  TIMEOUT 300)
target_link_libraries(config_crash_tests PRIVATE test_support_headers)
vorn_built_file(config_crash_tests VORN_CONFIG_SAVER $<TARGET_FILE:config_saver>)
vorn_built_file(config_crash_tests VORN_FAIL_NTH $<TARGET_FILE:fail_nth>)
add_dependencies(config_crash_tests config_saver fail_nth)
