# Key storage in the NWP's common flash, the crypto operations and the NWP flash commands.
#
# Settings of the device's crypto, chosen at build time:
#   TEKO_HAL_CRYPTO_WRAP_IV   the 16-character IV every wrapped key is wrapped and used with;
#                             keys already stored wrapped only work with the IV they were wrapped with
#   TEKO_HAL_CRYPTO_TRNG_KEY  the TRNG's 128-bit key, four 32-bit words separated by commas
set(TEKO_HAL_CRYPTO_WRAP_IV "7E1C94B0D2A6F385" CACHE STRING "Wrap IV of the NWP's key wrapping (16 characters)")
set(TEKO_HAL_CRYPTO_TRNG_KEY "0x5A17C3E9,0x0B6D4F21,0xE8937A5C,0x41F2D60B" CACHE STRING
  "TRNG key: four 32-bit words separated by commas")
string(LENGTH "${TEKO_HAL_CRYPTO_WRAP_IV}" _wrap_iv_length)
if(NOT _wrap_iv_length EQUAL 16)
  message(FATAL_ERROR "TEKO_HAL_CRYPTO_WRAP_IV must be 16 characters")
endif()
if(NOT TEKO_HAL_CRYPTO_TRNG_KEY MATCHES "^0x[0-9A-Fa-f]+,0x[0-9A-Fa-f]+,0x[0-9A-Fa-f]+,0x[0-9A-Fa-f]+$")
  message(FATAL_ERROR "TEKO_HAL_CRYPTO_TRNG_KEY must be four hexadecimal words separated by commas")
endif()

list(APPEND TEKO_HAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/crypto_key.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/key_storage.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/crypto.cpp PROPERTIES COMPILE_DEFINITIONS
  "TEKO_HAL_CRYPTO_WRAP_IV=\"${TEKO_HAL_CRYPTO_WRAP_IV}\";TEKO_HAL_CRYPTO_TRNG_KEY=${TEKO_HAL_CRYPTO_TRNG_KEY}")

# Called once teko_hal exists: what the key store and the crypto operations link, and their tests.
function(teko_hal_keys_tests)
  # The access mode lives in the storage service, the slot CRC in the toolbox; public keys and
  # CSRs come from Mbed TLS.
  target_link_libraries(teko_hal PUBLIC nvm toolbox mbedx509 mbedcrypto)
  if(TARGET teko_testing AND TARGET nwp_sim)
    ostrel_test(teko_hal_keys_test LABEL keys
      SOURCES
        ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/key_storage_test.cpp
        ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/crypto_test.cpp
      DEPS teko_hal nvm teko_testing nwp_sim)
  endif()
endfunction()
