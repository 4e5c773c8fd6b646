# Machine facts, the GPU support test and the capability step, and the worker services
# of the real agent built from them.
vorn_library(provider_capabilities
  SOURCES src/capabilities/services.cpp
  PUBLIC_LIBS provider_worker
  PRIVATE_LIBS provider_system)
