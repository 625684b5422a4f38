# Threads and kernel services, logging, checks and the crash report, the thread list; and the
# harness that runs firmware code in a simulation for unit tests.
list(APPEND TEKO_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_list.cpp)

# The runtime reads the clock and interrupt figures of the HAL, and its crash report asks the
# target what to do; both are declared after the libraries. On the host the kernel, the chip and
# the vendor SDK underneath are the simulator's: linking them here puts them after the whole
# group of firmware libraries that call them.
function(_teko_core_runtime_link_target)
  foreach(dependency teko_hal q2_crash_hook kernel_sim chip_model nwp_sim)
    if(TARGET ${dependency})
      target_link_libraries(teko_core PUBLIC ${dependency})
    endif()
  endforeach()
endfunction()

function(teko_core_runtime_tests)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _teko_core_runtime_link_target)

  ostrel_host_library(teko_testing
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/testing/harness.cpp
    INCLUDES ${CMAKE_CURRENT_LIST_DIR}/testing/include
    DEPS teko teko_core chip_model)

  ostrel_test(teko_thread_test LABEL core
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
    DEPS teko_testing)
  ostrel_test(teko_kernel_services_test LABEL core
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_services_test.cpp
    DEPS teko_testing)
  ostrel_test(teko_log_test LABEL core
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    DEPS teko_testing)
  ostrel_test(teko_thread_list_test LABEL core
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_list_test.cpp
    DEPS teko_testing)
endfunction()
