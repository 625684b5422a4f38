# MCU clock and PWM helpers the HAL calls.
list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_pwm.cpp)
