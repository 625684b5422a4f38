# The device information properties: build identity, the NWP's identity and the boot record.
list(APPEND TEKO_HAL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/info.cpp)

# Called once teko_hal exists: the version record, the NWP version text and the key-store check
# are properties too. Consumers of the HAL only link them.
function(teko_hal_info_tests)
  target_link_libraries(teko_hal PRIVATE version sl_rps crypto_system)
  if(TARGET teko_testing AND TARGET nwp_sim)
    ostrel_test(teko_hal_info_test LABEL info
      SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/info_test.cpp
      DEPS teko_hal teko_testing nwp_sim chip_model)
  endif()
endfunction()
