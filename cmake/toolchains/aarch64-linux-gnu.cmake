# Cross build for arm64 (aarch64) kiosks: Debian's cross compiler against an arm64 root
# (scripts/root.sh sysroot bookworm arm64; HALVO_SYSROOT names another, such as Debian 13's,
# whose compiler is then that release's: the preset trixie-arm64 builds in its build root). Programs built here run on this
# machine under the user-mode emulator, which takes the arm64 libraries from the same root:
# CTest, GoogleTest's test discovery and the tests' own child programs go through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HALVO_DEB_ARCH arm64)
set(HALVO_MULTIARCH aarch64-linux-gnu)
set(HALVO_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build-roots/bookworm-arm64" CACHE PATH "The arm64 root built against")
get_filename_component(HALVO_SYSROOT "${HALVO_SYSROOT}" ABSOLUTE)
# CMake's own test builds read this file again: they get the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVO_SYSROOT)
if(NOT EXISTS "${HALVO_SYSROOT}/.made")
  message(FATAL_ERROR "No arm64 root at ${HALVO_SYSROOT}: make it with scripts/root.sh sysroot RELEASE arm64")
endif()

set(CMAKE_SYSROOT "${HALVO_SYSROOT}")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH "${HALVO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # protoc and the like: the build machine's
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${HALVO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${HALVO_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${HALVO_SYSROOT}")

find_program(HALVO_EMULATOR NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${HALVO_EMULATOR};-L;${HALVO_SYSROOT}")
