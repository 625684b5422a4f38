ostrel_firmware_library(tinycrypt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/ecc.cpp
  DEPS tinycrypt_api mbedcrypto)

if(TRUE)
  ostrel_test(tinycrypt_test LABEL matter
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/ecc_test.cpp
    DEPS tinycrypt mbedcrypto)
endif()
