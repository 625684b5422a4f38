# Heap manager, strings, and the allocation entry points of the C library.
list(APPEND TEKO_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memmgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libc_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/string.cpp)

# The heap takes its region from the HAL, which is declared after the libraries.
function(_teko_core_link_hal)
  if(TARGET teko_hal)
    target_link_libraries(teko_core PUBLIC teko_hal)
  endif()
endfunction()

# Tests that run firmware code need the harness, declared by a later fragment.
function(_teko_core_memory_harness_tests)
  if(NOT TARGET teko_testing)
    return()  # the firmware test harness is not there yet
  endif()
  ostrel_test(teko_memmgr_test LABEL core
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/memmgr_test.cpp
    DEPS teko_core teko_testing)
  ostrel_test(teko_string_test LABEL core
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/string_test.cpp
    DEPS teko_core teko_testing)
endfunction()

function(teko_core_memory_tests)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _teko_core_link_hal)
  cmake_language(DEFER CALL _teko_core_memory_harness_tests)

  # The allocator's bookkeeping on its own, without kernel or crash path.
  ostrel_test(teko_heap_test LABEL core
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/heap_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/heap.cpp)
endfunction()
