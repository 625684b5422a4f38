# The NWP's crypto engines over Mbed TLS: AES, ECDSA, key wrapping, the TRNG.
list(APPEND NWP_SIM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/crypto.cpp)
list(APPEND NWP_SIM_DEPS mbedcrypto)

function(nwp_crypto_tests)
  ostrel_test(nwp_crypto_test LABEL keys
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/src/crypto_test.cpp
    DEPS nwp_sim)
endfunction()
