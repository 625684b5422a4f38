# Bluetooth LE: the controller behind the SDK's rsi_ble_* operations, the NWP's BLE task and
# interrupt, the simulated centrals on the air and the world's "ble" section. The protocol layers
# under src/ble/ (common, l2cap, att) form their own library, tested alone beside each layer.
set(NWP_BLE_DIR ${CMAKE_CURRENT_LIST_DIR}/src/ble)
ostrel_host_library(nwp_ble_stack
  SOURCES
    ${NWP_BLE_DIR}/common/uuid.cpp
    ${NWP_BLE_DIR}/l2cap/l2cap.cpp
    ${NWP_BLE_DIR}/att/bearer.cpp
    ${NWP_BLE_DIR}/att/database.cpp
    ${NWP_BLE_DIR}/att/server.cpp
    ${NWP_BLE_DIR}/att/discovery.cpp
    ${NWP_BLE_DIR}/common/crypto_toolbox.cpp
    ${NWP_BLE_DIR}/smp/responder.cpp
    ${NWP_BLE_DIR}/smp/initiator.cpp
  INCLUDES ${NWP_BLE_DIR}
  DEPS mbedcrypto)

list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/world_ble.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_controller_air.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_controller_smp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble/controller/hci_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_central.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_bonds_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ble_sdk.cpp)
list(APPEND NWP_SIM_DEPS nwp_ble_stack kernel_sim mbedcrypto)

function(nwp_ble_tests)
  ostrel_test(nwp_ble_test LABEL ble
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_controller_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_security_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble_world_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble/controller/hci_controller_test.cpp
    DEPS nwp_sim kernel_sim)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/ble)
  ostrel_test(nwp_ble_stack_test LABEL ble
    SOURCES
      ${dir}/common/uuid_test.cpp
      ${dir}/l2cap/l2cap_test.cpp
      ${dir}/att/server_test.cpp
      ${dir}/att/discovery_test.cpp
      ${dir}/smp/responder_test.cpp
      ${dir}/smp/initiator_test.cpp
    DEPS nwp_ble_stack)
endfunction()
