# The Wi-Fi station over a simulated radio: the world's "wifi" section, scans, association,
# module states, raw frames, the NWP's tasks and interrupt, and the TAP bridge to the radio.
list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/world_wifi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wifi_radio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wifi_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wifi_sdk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wifi_sdk_net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/wifi_tap.cpp)
list(APPEND NWP_SIM_DEPS kernel_sim Threads::Threads)
