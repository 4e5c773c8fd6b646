# Download, verification, unpacking and executable replacement.
# The unpacking reaches libarchive through platform's table, loaded on first use.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(LibArchive REQUIRED)

vorn_library(self_update_update
  SOURCES src/fetch.cpp src/package.cpp src/replace.cpp src/unpack.cpp src/url.cpp
  PUBLIC_LIBS self_update_errors vornlib_messages base
  PRIVATE_LIBS platform CURL::libcurl OpenSSL::Crypto vorn_fmt)
vorn_headers_of(self_update_update PRIVATE LibArchive::LibArchive)

# The ZIP generator writes bzip2 and zstd entries, which no Debian tool does.
find_package(BZip2 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# test_support (tests/support) is defined later in the workspace; CMake resolves it then.
vorn_test(self_update_update_tests
  SOURCES tests/url_test.cpp tests/package_test.cpp tests/replace_test.cpp tests/zip_writer.cpp
  LIBS self_update_update test_support BZip2::BZip2 PkgConfig::ZSTD OpenSSL::Crypto
  TIMEOUT 120)
target_include_directories(self_update_update_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
vorn_built_file(self_update_update_tests VORN_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

# Crash safety of the replacement: the replacer program killed at random points and run
# with a failing write, fsync or rename (tests/support's fail_nth library).
add_executable(replacer tests/crash/replacer.cpp)
target_link_libraries(replacer PRIVATE self_update_update)
vorn_test(self_update_crash_tests
  SOURCES tests/crash/replace_crash_test.cpp
  LIBS test_support
  LABELS crash
  TIMEOUT 300)
target_link_libraries(self_update_crash_tests PRIVATE test_support_headers)
vorn_built_file(self_update_crash_tests VORN_REPLACER $<TARGET_FILE:replacer>)
vorn_built_file(self_update_crash_tests VORN_FAIL_NTH $<TARGET_FILE:fail_nth>)
add_dependencies(self_update_crash_tests replacer fail_nth)
