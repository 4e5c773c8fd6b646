# Job files into and out of containers and the clean-up of finished containers: sources
# and tests added to provider_system.
target_sources(provider_system PRIVATE
  src/engine/system/file_arms.cpp
  src/engine/docker/container/cleanup.cpp)
