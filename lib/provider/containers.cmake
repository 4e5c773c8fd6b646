# Images, containers, execs and logs: sources and tests added to provider_system.
target_sources(provider_system PRIVATE src/engine/system/container_arms.cpp)
