# JSON reader (pull reader with positions, value tree, typed reading of held-back content)
# and the compact writer.
vorn_library(vornlib_json
  SOURCES
    src/json/content.cpp
    src/json/error.cpp
    src/json/reader.cpp
    src/json/value.cpp
    src/json/writer.cpp
  PUBLIC_LIBS base)

vorn_test(vornlib_json_tests
  SOURCES
    tests/json/reader_test.cpp
    tests/json/content_test.cpp
    tests/json/writer_test.cpp
  LIBS vornlib_json test_support_headers)
