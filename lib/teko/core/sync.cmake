# Synchronisation objects, the event loop and its timers, records, publish/subscribe and
# observable state.
list(APPEND TEKO_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/message_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/semaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_link.cpp)
