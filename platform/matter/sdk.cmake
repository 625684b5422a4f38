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
  DEPS matter_sdk_api tinycrypt mbedcrypto)
