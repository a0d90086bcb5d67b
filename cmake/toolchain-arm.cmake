# Cross build for ARM with Debian's toolchains, -DOMBRIX_TARGET=aarch64 or
# armhf; programs run under qemu-user (tests, and the test discovery at
# build time).
# armhf is built for the Pi Zero's and Pi 1's ARM1176 (ARMv6KZ, the oldest
# core of any Raspberry Pi; Raspberry Pi OS's armhf is ARMv6) with Debian's
# armel toolchain and libraries (ARMv5TE, soft-float calling convention), so
# that the same programs run there and on every later 32-bit board: Debian's
# armhf toolchain and libraries are ARMv7 (Thumb-2), an illegal instruction
# on ARMv6. Floating point still runs on the VFP (softfp). -Wno-psabi: GCC's
# note on a calling convention changed in GCC 7, which nothing here mixes.
# The programs are static or carry their libraries (scripts/cross.sh), so the
# calling convention of the system's own libraries never meets theirs.
set(OMBRIX_TARGET aarch64 CACHE STRING "aarch64 or armhf")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBRIX_TARGET)
if(OMBRIX_TARGET STREQUAL armhf)
  set(triple arm-linux-gnueabi)
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu arm1176)
  set(CMAKE_C_FLAGS_INIT "-mcpu=arm1176jzf-s -marm -mfpu=vfp -mfloat-abi=softfp -Wno-psabi")
  set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm1176jzf-s -marm -mfpu=vfp -mfloat-abi=softfp -Wno-psabi")
else()
  set(triple aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
