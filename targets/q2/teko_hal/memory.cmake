# Memory regions, the memory pool and the heap-tracking mode.
list(APPEND TEKO_HAL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory.cpp)
