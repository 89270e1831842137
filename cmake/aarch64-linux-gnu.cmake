# Cross build for 64-bit Arm boards with Debian's own cross toolchain
# (crossbuild-essential-arm64) and the :arm64 multiarch -dev packages;
# `scripts/setup.sh arm64` installs both, and qemu-user-static to run the
# result here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries beside the host's under /usr, in
# lib/aarch64-linux-gnu; headers and CMake package files that are not
# architecture-specific are shared. Programs run at build time are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test binaries, and the hub they start, run under user-mode emulation. With
# libc6:arm64 installed the arm64 loader is at its usual path, so qemu needs
# no -L.
find_program(VANTOREL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VANTOREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTOREL_QEMU_AARCH64}")
endif()
