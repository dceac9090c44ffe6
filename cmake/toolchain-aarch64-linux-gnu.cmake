# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) against a system root holding the arm64 packages' files
# (QUENZA_ARM64_ROOT, as scripts/test-arm64.sh lays it out). Programs built for
# the target, the tests' discovery included, run through qemu-user with that
# root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT QUENZA_ARM64_ROOT)
  set(QUENZA_ARM64_ROOT "$ENV{QUENZA_ARM64_ROOT}")
endif()
if(NOT IS_DIRECTORY "${QUENZA_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "QUENZA_ARM64_ROOT must name a directory with the arm64 libraries")
endif()
# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENZA_ARM64_ROOT)

set(CMAKE_SYSROOT "${QUENZA_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUENZA_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' own dependencies (OpenCV's image codecs pull in many) are found
# at link time through the same directory.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${QUENZA_ARM64_ROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${QUENZA_ARM64_ROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${QUENZA_ARM64_ROOT}")
