# The network stack, one object library per layer; each layer sees only the ones below it
# (transport < messaging < protocols/secure_channel, dnssd beside them). Their objects go into
# the stack's one archive: the firmware and its tests link the Matter libraries as one group,
# and the server starts the layers while they use its crypto.
set(_matter_src ${CMAKE_CURRENT_LIST_DIR}/src)
function(matter_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${_matter_src})
  target_link_libraries(${name} PUBLIC matter_sdk_api ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${OSTREL_FIRMWARE_FLAGS})
  target_compile_definitions(${name} PUBLIC OSTREL_TARGET_SIM=${OSTREL_TARGET_SIM_VALUE})
endfunction()
matter_layer(matter_transport
  SOURCES ${_matter_src}/transport/message_header.cpp ${_matter_src}/transport/message_counter.cpp
          ${_matter_src}/transport/session_manager.cpp)
matter_layer(matter_transport_udp SOURCES ${_matter_src}/transport/udp_endpoint.cpp DEPS lwip)
matter_layer(matter_messaging SOURCES ${_matter_src}/messaging/exchange_manager.cpp)
matter_layer(matter_secure_channel
  SOURCES ${_matter_src}/protocols/secure_channel/secure_channel.cpp
          ${_matter_src}/protocols/secure_channel/spake2p.cpp
          ${_matter_src}/protocols/secure_channel/pase_responder.cpp
          ${_matter_src}/protocols/secure_channel/case_responder.cpp
  DEPS mbedcrypto)
matter_layer(matter_credentials
  SOURCES ${_matter_src}/credentials/der_writer.cpp ${_matter_src}/credentials/matter_cert.cpp
          ${_matter_src}/credentials/csr.cpp)
matter_layer(matter_dnssd SOURCES ${_matter_src}/dnssd/mdns_responder.cpp)
matter_layer(matter_app
  SOURCES ${_matter_src}/app/im_protocol.cpp ${_matter_src}/app/report_builder.cpp
          ${_matter_src}/app/invoke_handler.cpp ${_matter_src}/app/write_handler.cpp
          ${_matter_src}/app/read_transaction.cpp ${_matter_src}/app/subscription.cpp
          ${_matter_src}/app/im_engine.cpp)

# The stack itself: a firmware library, so that its memory comes from the firmware heap.
ostrel_firmware_library(matter_sdk
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/tlv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/setup_payload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/fabric_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/attribute_storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/attribute_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/interaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/clusters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/operational_credentials.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/fabric_credentials.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/server_network.cpp
    $<TARGET_OBJECTS:matter_transport> $<TARGET_OBJECTS:matter_transport_udp>
    $<TARGET_OBJECTS:matter_messaging> $<TARGET_OBJECTS:matter_secure_channel>
    $<TARGET_OBJECTS:matter_dnssd> $<TARGET_OBJECTS:matter_app>
    $<TARGET_OBJECTS:matter_credentials>
  DEPS matter_sdk_api tinycrypt mbedcrypto lwip)
target_include_directories(matter_sdk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)

# The simulated commissioner's operations (host code that runs on the Matter thread).
ostrel_host_library(matter_controller_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller/operations.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/controller/include
  DEPS matter_sdk)

# The commissioner's runtime in the simulator: a kernel task of its own beside the firmware.
if(TARGET kernel_sim)
  ostrel_host_library(matter_controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller/controller.cpp
    DEPS matter_controller_ops kernel_api kernel_sim)
endif()

# The tests need the firmware's test harness, which is defined after this directory.
function(matter_sdk_tests)
  if(NOT TARGET teko_testing)
    return()
  endif()
  # The test platform's objects go into each test, so the stack's references to the platform
  # resolve whatever the link order.
  set(_platform ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing/test_platform.cpp
                ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing/test_data_model.cpp)
  set(_matter_test_deps matter_controller_ops matter_sdk teko_testing)
  ostrel_test(matter_setup_payload_test LABEL matter
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/setup_payload_test.cpp ${_platform} DEPS ${_matter_test_deps})
  ostrel_test(matter_tlv_test LABEL matter
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/tlv_test.cpp ${_platform} DEPS ${_matter_test_deps})
  ostrel_test(matter_crypto_test LABEL matter
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/crypto_test.cpp ${_platform} DEPS ${_matter_test_deps})
  ostrel_test(matter_server_test LABEL matter
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/server_test.cpp ${_platform} DEPS ${_matter_test_deps})
  set(_src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src)
  ostrel_test(matter_transport_test LABEL matter
    SOURCES ${_src}/transport/transport_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_messaging_test LABEL matter
    SOURCES ${_src}/messaging/messaging_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_pase_test LABEL matter
    SOURCES ${_src}/protocols/secure_channel/pase_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_credentials_test LABEL matter
    SOURCES ${_src}/credentials/credentials_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_operational_credentials_test LABEL matter
    SOURCES ${_src}/operational_credentials_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  target_include_directories(matter_operational_credentials_test PRIVATE ${_src})
  ostrel_test(matter_case_test LABEL matter
    SOURCES ${_src}/protocols/secure_channel/case_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_mdns_test LABEL matter
    SOURCES ${_src}/dnssd/mdns_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  ostrel_test(matter_im_test LABEL matter
    SOURCES ${_src}/app/im_test.cpp ${_platform}
    DEPS ${_matter_test_deps})
  foreach(test matter_transport_test matter_messaging_test matter_pase_test matter_mdns_test
               matter_im_test matter_credentials_test matter_case_test)
    target_include_directories(${test} PRIVATE ${_src} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing)
    # They derive from and hold the layers' classes, which have no RTTI (firmware code): the
    # undefined-behaviour sanitizer's type checks would ask for it.
    target_compile_options(${test} PRIVATE -fno-rtti)
  endforeach()
  find_package(nlohmann_json REQUIRED)
  ostrel_test(matter_factory_data_test LABEL matter
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/factory_data_test.cpp ${_platform}
    DEPS ${_matter_test_deps} mbedx509 nlohmann_json::nlohmann_json)
  target_compile_definitions(matter_factory_data_test PRIVATE
    OSTREL_DEFAULT_WORLD="${CMAKE_SOURCE_DIR}/sim/worlds/default.json")
  if(TARGET matter_controller)
    ostrel_test(matter_controller_test LABEL matter
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/controller/controller_test.cpp ${_platform}
      DEPS matter_controller ${_matter_test_deps})
    target_include_directories(matter_controller_test PRIVATE
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing)
  endif()
  foreach(test matter_setup_payload_test matter_tlv_test matter_crypto_test matter_server_test
               matter_factory_data_test matter_operational_credentials_test)
    target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL matter_sdk_tests)

# The factory-data provisioning tool (tools/provision) on a scratch world.
add_test(NAME provision_tool_test COMMAND ${CMAKE_SOURCE_DIR}/tools/provision/provision_test.sh)
set_tests_properties(provision_tool_test PROPERTIES LABELS tools)
