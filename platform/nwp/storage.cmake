# NWP common flash (the key-store region) and the NVM3 object store, persisted in the device's
# state directory; the world file's "keys" section.
find_package(nlohmann_json REQUIRED)
list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/flash_world.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/nvm3.cpp)
list(APPEND NWP_SIM_DEPS nlohmann_json::nlohmann_json)

function(nwp_storage_tests)
  ostrel_test(nwp_storage_test LABEL keys
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/flash_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/nvm3_test.cpp
    DEPS nwp_sim)
endfunction()
