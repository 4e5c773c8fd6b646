# The provider's error enumeration over the lower layers' errors.
vorn_library(provider_errors
  SOURCES src/error.cpp
  PUBLIC_LIBS base config_errors vornlib_errors self_update_errors engine)
vorn_test(provider_errors_tests SOURCES tests/error_test.cpp LIBS provider_errors)
