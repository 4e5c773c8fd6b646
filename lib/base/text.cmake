# The text half of the base library: the quoted form's Unicode table (generated once by
# scripts/gen-unicode-tables.py), UUIDs, URL-safe base64, semantic versions, I/O errors.
list(APPEND BASE_SOURCES
  src/base64.cpp
  src/io_error.cpp
  src/semver.cpp
  src/utf8_lossy.cpp
  src/uuid.cpp)
list(APPEND BASE_TESTS
  tests/quoted_test.cpp
  tests/uuid_test.cpp
  tests/base64_test.cpp
  tests/semver_test.cpp
  tests/io_error_test.cpp
  tests/utf8_test.cpp)
