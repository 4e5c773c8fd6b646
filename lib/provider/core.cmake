# The root of the provider library, shared by the worker, command execution and the
# capabilities: the provider's error enumeration over the lower layers' errors, and the
# machine facts the worker keeps and the capability report reads.
vorn_library(provider_core
  SOURCES
    src/error.cpp
    src/system_info.cpp
  PUBLIC_LIBS base config_errors vornlib_errors self_update_errors engine)
vorn_test(provider_core_tests SOURCES tests/error_test.cpp LIBS provider_core)
