# Cross build of the whole tree for 32-bit ARM Linux (the chip's word size, alignment and byte
# order) against the distribution's armhf libraries; tests run under qemu-arm user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(OSTREL_ARMHF_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${OSTREL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREL_ARMHF_TRIPLE})

# Multiarch: the armhf libraries live beside the host's under /usr; never pick a host program
# from there, nor a host library.
set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Programs run on the multiarch run time (/lib/ld-linux-armhf.so.3 and the armhf libraries in
# /lib/arm-linux-gnueabihf), never on the cross toolchain's copy under /usr/arm-linux-gnueabihf:
# with qemu's -L pointing there, its loader met the multiarch C library of another release through
# the shared loader cache, and every thread start crashed.
find_program(OSTREL_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_QEMU_ARM})

# pkg-config (used by FindOpenSSL) must read the armhf .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OSTREL_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
