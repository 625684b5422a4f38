# The world file: loading, checking, and the shared reader the parts use for their sections.
find_package(nlohmann_json REQUIRED)
list(APPEND NWP_SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/world.cpp)
list(APPEND NWP_SIM_DEPS nlohmann_json::nlohmann_json)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/world.cpp PROPERTIES
  COMPILE_DEFINITIONS "OSTREL_DEFAULT_WORLD=\"${CMAKE_SOURCE_DIR}/sim/worlds/default.json\"")

function(nwp_world_tests)
  ostrel_test(nwp_world_test LABEL wifi
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/world_test.cpp
    DEPS nwp_sim kernel_sim)
  target_compile_definitions(nwp_world_test PRIVATE
    "OSTREL_WORLDS_DIR=\"${CMAKE_SOURCE_DIR}/sim/worlds\"")
endfunction()
