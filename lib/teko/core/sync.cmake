# Synchronisation objects, the event loop and its timers, records, publish/subscribe and
# observable state.
list(APPEND TEKO_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/message_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_flag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pubsub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp)

function(teko_core_sync_tests)
  if(NOT TARGET teko_testing)
    return()  # the firmware test harness is not there yet
  endif()
  ostrel_test(teko_core_sync_test LABEL core
    SOURCES
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sync_objects_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/event_loop_test.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/record_test.cpp
    DEPS teko_core teko_testing)
endfunction()
