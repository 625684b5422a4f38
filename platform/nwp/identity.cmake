# What the NWP says about itself (its firmware version) and the world's "identity" section, which
# also fills the chip's boot record.
list(APPEND NWP_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/identity_world.cpp)

function(nwp_identity_tests)
  ostrel_test(nwp_identity_test LABEL info
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/identity_test.cpp
    DEPS nwp_sim kernel_sim chip_model)
endfunction()
