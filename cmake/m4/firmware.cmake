# The firmware alone, for the chip (preset m4): every firmware library compiled for Cortex-M4F
# against the platform's interface headers, linked into an image at the application's flash
# address, and measured by tools/size-report.
#
# The platform (kernel, vendor SDK, Matter SDK, TinyCrypt, Mbed TLS) is the vendor's on the chip;
# its implementations here are the simulator's stand-ins, so they are left out. The image is
# linked with its symbols unresolved: the sizes are the firmware's own code and data, plus what
# it takes from the C and C++ run-time libraries.

set(OSTREL_M4_APP_FLASH_START 0x08212000 CACHE STRING "First address of the application image")
set(OSTREL_M4_NVM3_START 0x083F5000 CACHE STRING "First address of the NVM3 area")
set(OSTREL_M4_STATIC_RAM_END 0x1D88C CACHE STRING "First address of the heap region")

# Strict C++20 hides the POSIX and BSD parts of newlib's headers (strdup, strnlen, ...), which the
# firmware's C library provides; glibc shows them to g++ in any mode.
add_compile_definitions(_DEFAULT_SOURCE)

# The interfaces the firmware compiles against.
foreach(api kernel nwp tinycrypt matter)
  set(_name ${api}_api)
  if(api STREQUAL "nwp")
    set(_name nwp_sdk_api)
  elseif(api STREQUAL "matter")
    set(_name matter_sdk_api)
  endif()
  add_library(${_name} INTERFACE)
  target_include_directories(${_name} INTERFACE ${CMAKE_SOURCE_DIR}/platform/${api}/include)
endforeach()
target_link_libraries(matter_sdk_api INTERFACE tinycrypt_api)

# Mbed TLS's headers from the distribution, without the rest of the build machine's include
# directory: a host header reached by mistake then fails to compile.
set(_mbedtls_include ${CMAKE_BINARY_DIR}/m4_include)
file(MAKE_DIRECTORY ${_mbedtls_include})
foreach(dir mbedtls psa)
  file(CREATE_LINK /usr/include/${dir} ${_mbedtls_include}/${dir} SYMBOLIC)
endforeach()

# The platform's implementations, named by the firmware libraries' link lines: nothing on the chip.
foreach(name kernel_sim chip_model nwp_sim matter_sdk tinycrypt mbedcrypto mbedx509)
  add_library(${name} INTERFACE)
endforeach()
target_include_directories(mbedcrypto SYSTEM INTERFACE ${_mbedtls_include})
target_link_libraries(mbedx509 INTERFACE mbedcrypto)
target_link_libraries(nwp_sdk_api INTERFACE mbedcrypto)

add_subdirectory(lib)
add_subdirectory(applications)
add_subdirectory(targets/q2)

# The image: main and everything it reaches (interrupt handlers are installed by the start-up
# code, so they are reached too). Every firmware library is in one group, so that no firmware
# symbol is left unresolved for want of link order: only the platform's are.
function(_ostrel_m4_image)
  get_property(libraries GLOBAL PROPERTY OSTREL_FIRMWARE_LIBRARIES)
  # Tests' own service tables would stand in for the firmware's.
  list(FILTER libraries EXCLUDE REGEX "_test_applications$")
  list(REMOVE_DUPLICATES libraries)
  set(roots ${CMAKE_BINARY_DIR}/m4_image_roots.c)
  file(WRITE ${roots} "/* The image's roots are main and the vector table's handlers. */\n")
  set(script ${CMAKE_BINARY_DIR}/q2_app.ld)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/m4/q2_app.ld.in ${script} @ONLY)
  add_executable(ostrel_m4.elf ${roots})
  # The firmware's tables first, so that the group cannot resolve them elsewhere.
  list(REMOVE_ITEM libraries ostrel_applications)
  list(PREPEND libraries ostrel_applications)
  string(JOIN "," group ${libraries})
  target_link_libraries(ostrel_m4.elf PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
  target_link_options(ostrel_m4.elf PRIVATE -T${script} -Wl,--gc-sections
    -Wl,--entry=main -Wl,--undefined=main -Wl,--unresolved-symbols=ignore-all
    -Wl,-Map=${CMAKE_BINARY_DIR}/ostrel_m4.map)
  set_target_properties(ostrel_m4.elf PROPERTIES LINK_DEPENDS ${script})

  add_custom_target(size-report ALL
    COMMAND ${CMAKE_SOURCE_DIR}/tools/size-report
      --map ${CMAKE_BINARY_DIR}/ostrel_m4.map --elf $<TARGET_FILE:ostrel_m4.elf>
      --nm ${CMAKE_NM}
      --flash-start ${OSTREL_M4_APP_FLASH_START} --flash-end ${OSTREL_M4_NVM3_START}
      --static-ram-end ${OSTREL_M4_STATIC_RAM_END}
    DEPENDS ostrel_m4.elf ${CMAKE_SOURCE_DIR}/tools/size-report
    VERBATIM)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _ostrel_m4_image)
