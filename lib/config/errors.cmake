# The directory lookups' error.
vorn_library(config_errors
  SOURCES src/directory_error.cpp
  PUBLIC_LIBS base)
vorn_test(config_errors_tests SOURCES tests/directory_error_test.cpp LIBS config_errors)
