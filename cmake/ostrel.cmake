# Build helpers shared by every directory.

# Sanitizers apply to everything we compile in a sanitizer preset.
if(OSTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTREL_SANITIZE STREQUAL "fuzzer")
  # Coverage for libFuzzer everywhere; only the fuzz targets link its driver (fuzz/).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT OSTREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OSTREL_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

set(OSTREL_WARNINGS -Wall -Wextra -Wformat=2)
set(OSTREL_FIRMWARE_FLAGS ${OSTREL_WARNINGS} -Werror -fno-exceptions -fno-rtti -U_FORTIFY_SOURCE
  -fno-builtin-printf -fno-builtin-vprintf -fno-builtin-snprintf -fno-builtin-vsnprintf
  -fno-builtin-puts -fno-builtin-putchar -fno-builtin-malloc -fno-builtin-calloc -fno-builtin-realloc
  -fno-builtin-free -fno-builtin-strdup)
# The fuzz build uses clang, which warns where g++ (the compiler firmware warnings are held to)
# does not: there the warnings are shown but do not stop the build.
if(OSTREL_SANITIZE STREQUAL "fuzzer")
  list(REMOVE_ITEM OSTREL_FIRMWARE_FLAGS -Werror)
endif()

# The firmware replaces a handful of C library functions (allocation, formatted output, abort, the
# assertion handler) with its own. On the chip the linker does that for the whole image; on the host
# the firmware shares a process with the simulator, so only the firmware's own objects are
# redirected, by renaming their references after compilation.
set(OSTREL_LIBC_REDIRECTS ${CMAKE_SOURCE_DIR}/cmake/firmware_libc_redirects.txt)

# 1 where the firmware runs on the simulated chip, 0 in the build for the chip itself (preset m4).
if(OSTREL_M4)
  set(OSTREL_TARGET_SIM_VALUE 0)
else()
  set(OSTREL_TARGET_SIM_VALUE 1)
endif()

# ostrel_firmware_library(<name> [STATIC|INTERFACE] SOURCES ... [DEPS ...] [INCLUDES ...])
function(ostrel_firmware_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${OSTREL_FIRMWARE_FLAGS})
  target_compile_definitions(${name} PUBLIC OSTREL_TARGET_SIM=${OSTREL_TARGET_SIM_VALUE})
  set_property(GLOBAL APPEND PROPERTY OSTREL_FIRMWARE_LIBRARIES ${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${OSTREL_LIBC_REDIRECTS} $<TARGET_FILE:${name}>
    COMMENT "Redirecting C library calls of ${name} to the firmware's own"
    VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${OSTREL_LIBC_REDIRECTS})
endfunction()

# ostrel_host_library(<name> SOURCES ... [DEPS ...] [INCLUDES ...]): stand-ins, simulator, host tools.
function(ostrel_host_library name)
  if(OSTREL_M4)
    return()  # the chip runs the firmware alone
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
endfunction()

# ostrel_test(<name> LABEL <label> SOURCES ... [DEPS ...] [TIMEOUT s]): one GoogleTest executable,
# registered with CTest under a subsystem label.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "ostrel_test(${name}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(OSTREL_M4)
    # Tests run on the host. The target exists, never built, for the settings that follow it.
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  # A test that starts the project's programs itself starts them through the emulator.
  set(emulator "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  endif()
  target_compile_definitions(${name} PRIVATE OSTREL_PROGRAM_EMULATOR="${emulator}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# ostrel_program_command(<out> <target>): a shell command that runs the project's program <target>
# from a test, through the emulator in a cross build (qemu-user cannot start a foreign program that
# a test spawns by itself).
function(ostrel_program_command out target)
  set(command "$<TARGET_FILE:${target}>")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(command "${emulator} ${command}")
  endif()
  set(${out} "${command}" PARENT_SCOPE)
endfunction()

# The fuzz preset builds at -O1 for the sake of the fuzzed code; the simulation's own machinery
# (the kernel stand-in, the chip model) runs in every register poll of every input and is not
# what is fuzzed, so it gets the optimiser's full pass there.
function(ostrel_optimise_machinery_for_fuzzing target)
  if(OSTREL_SANITIZE STREQUAL "fuzzer")
    target_compile_options(${target} PRIVATE -O2)
  endif()
endfunction()

# Tests that are scripts start the project's programs through this (empty in a native build); they
# get it as the environment variable OSTREL_PROGRAM_EMULATOR.
function(ostrel_script_test_environment)
  set(emulator "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  endif()
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "OSTREL_PROGRAM_EMULATOR=${emulator}")
endfunction()
