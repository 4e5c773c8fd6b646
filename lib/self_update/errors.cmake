# The self-update error enumeration.
vorn_library(self_update_errors
  SOURCES src/error.cpp
  PUBLIC_LIBS base)
vorn_test(self_update_errors_tests SOURCES tests/error_test.cpp LIBS self_update_errors)
