# Self-contained pieces of command execution that need neither the engine nor the
# server: the tar archives of the file copies, the finish times of the clean-up and the
# GPU device requests.
find_package(LibArchive REQUIRED)

vorn_library(provider_util
  SOURCES
    src/engine/docker/archive/tar_writer.cpp
    src/engine/docker/archive/unpack.cpp
    src/engine/docker/device_requests.cpp
    src/engine/docker/finished_at.cpp
  PUBLIC_LIBS base
  PRIVATE_LIBS vornlib_json LibArchive::LibArchive)

vorn_test(provider_util_tests
  SOURCES
    tests/util/tar_writer_test.cpp
    tests/util/unpack_test.cpp
    tests/util/finished_at_test.cpp
    tests/util/device_requests_test.cpp
  LIBS provider_util LibArchive::LibArchive
  LABELS unit)
target_link_libraries(provider_util_tests PRIVATE test_support_headers)
