# Cross build for the device's processor: 32-bit ARM, hard-float ABI, with
# Debian's cross compiler and the armhf libraries of a multiarch install
# (scripts/setup.sh installs both). Test programs run under qemu's user-mode
# emulation; CTest and gtest_discover_tests go through the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VARN_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VARN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VARN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VARN_TRIPLET})

# Headers and libraries of the target only; programs of the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${VARN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the armhf .pc files, never the build host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VARN_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(VARN_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
# The armhf loader and libraries of the multiarch install live under /.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARN_QEMU_ARM};-L;/)
