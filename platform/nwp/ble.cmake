# Bluetooth LE: the controller behind the SDK's rsi_ble_* operations, the NWP's BLE task and
# interrupt, the simulated centrals on the air and the world's "ble" section.
list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/world_ble.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_central.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_bonds_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_sdk.cpp)
list(APPEND NWP_SIM_DEPS kernel_sim mbedcrypto)

function(nwp_ble_tests)
  ostrel_test(nwp_ble_test LABEL ble
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_controller_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_security_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_world_test.cpp
    DEPS nwp_sim kernel_sim)
endfunction()
