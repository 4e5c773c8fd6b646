# The agent's worker services: the worker wired to the machine facts and the capability
# step of capabilities and to the command task of command execution. The executable's
# start-up builds its worker with them.
vorn_library(provider_agent
  SOURCES src/agent/services.cpp
  PUBLIC_LIBS provider_worker provider_capabilities provider_execution)
