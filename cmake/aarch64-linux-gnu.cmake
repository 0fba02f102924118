# Cross build for the device (ARM64 Linux) with Debian's aarch64-linux-gnu compilers against a
# sysroot of arm64 packages made by scripts/make-sysroot (scripts/install-deps --device makes it).
#
#   cmake -S . -B build-aarch64/tree -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DVEL_SYSROOT=build-aarch64/sysroot
#
# Test programs run under qemu-aarch64 with the sysroot as its library root, so CTest (and the test
# discovery that runs at build time) works as on the device.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# The toolchain file is read again for every compiler check, where only the variables listed in
# CMAKE_TRY_COMPILE_PLATFORM_VARIABLES are passed on: the environment carries the sysroot there.
if(NOT VEL_SYSROOT AND DEFINED ENV{VEL_SYSROOT})
  set(VEL_SYSROOT "$ENV{VEL_SYSROOT}")
endif()
if(NOT VEL_SYSROOT)
  message(FATAL_ERROR "Set VEL_SYSROOT to a sysroot made by scripts/install-deps --device DIR")
endif()
get_filename_component(VEL_SYSROOT "${VEL_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${VEL_SYSROOT}/usr/include/aarch64-linux-gnu")
  message(FATAL_ERROR "${VEL_SYSROOT} is not an arm64 sysroot (no usr/include/aarch64-linux-gnu)")
endif()
set(ENV{VEL_SYSROOT} "${VEL_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEL_SYSROOT)

set(CMAKE_SYSROOT "${VEL_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers, libraries and CMake packages come from the sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${VEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes the paths they give with the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VEL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VEL_SYSROOT}/usr/lib/pkgconfig:${VEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VEL_SYSROOT}")

find_program(VEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VEL_QEMU_AARCH64};-L;${VEL_SYSROOT}")
endif()
