# The client library's error enumeration and the HTTP client's error texts.
vorn_library(vornlib_errors
  SOURCES src/error.cpp
  PUBLIC_LIBS base)
vorn_test(vornlib_errors_tests SOURCES tests/error_test.cpp LIBS vornlib_errors)
