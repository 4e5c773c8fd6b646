# Machine facts, the GPU support test and the capability step (the agent's services, which
# bind them into the worker, are agent.cmake's).
vorn_library(provider_capabilities
  SOURCES
    src/capabilities/gpu_probe.cpp
    src/capabilities/node_report.cpp
    src/capabilities/report_step.cpp
    src/capabilities/system_info.cpp
    src/capabilities/system_info_toml.cpp
  PUBLIC_LIBS provider_worker provider_execution platform
  PRIVATE_LIBS engine json)

vorn_test(provider_capabilities_tests
  SOURCES
    tests/capabilities/system_info_test.cpp
    tests/capabilities/gpu_probe_test.cpp
    tests/capabilities/step_test.cpp
  LIBS provider_capabilities provider_agent test_support ${CMAKE_DL_LIBS}
  LABELS unit)
target_include_directories(provider_capabilities_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
add_dependencies(provider_capabilities_tests fake_nvml)
vorn_built_file(provider_capabilities_tests FAKE_NVML_LIBRARY $<TARGET_FILE:fake_nvml>)

vorn_test(provider_capabilities_engine_tests
  SOURCES tests/capabilities/engine_test.cpp
  LIBS provider_capabilities provider_agent test_support
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_capabilities_engine_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The headless agent itself against the real engine (app/vorn-desktop is defined later in
# the workspace; CMake resolves it then).
vorn_test(provider_capabilities_agent_tests
  SOURCES tests/capabilities/agent_engine_test.cpp
  LIBS provider_capabilities test_support json
  LABELS engine
  TIMEOUT 120)
target_include_directories(provider_capabilities_agent_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
vorn_built_file(provider_capabilities_agent_tests VORN_DESKTOP_EXE $<TARGET_FILE:vorn-desktop>)
add_dependencies(provider_capabilities_agent_tests vorn-desktop)
