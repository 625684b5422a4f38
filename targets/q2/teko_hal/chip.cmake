# Everything of the HAL but the memory regions: start-up, clocks, bus clocks, interrupts and
# faults, GPIO and board resources, µDMA and serial ports, PWM and the quadrature decoder.
list(APPEND TEKO_HAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/interrupt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/vectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gpio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/dma.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/serial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/serial_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pwm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/qei.cpp)


function(teko_hal_chip_tests)
  if(NOT TARGET teko_testing)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src)
  ostrel_test(teko_hal_test LABEL hal
    SOURCES ${dir}/platform_test.cpp ${dir}/gpio_test.cpp ${dir}/pwm_test.cpp ${dir}/qei_test.cpp
            ${dir}/dma_test.cpp
            ${dir}/serial_test.cpp
    DEPS teko_testing teko_hal chip_model nwp_sim)
  target_include_directories(teko_hal_test PRIVATE ${dir})
  target_compile_definitions(teko_hal_test PRIVATE OSTREL_TARGET_SIM=1)
endfunction()
