# Cross-build for aarch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu), against
# arm64 libraries unpacked into CORVANE_SYSROOT (packaging/aarch64_sysroot.sh); programs run
# at build and test time under qemu-aarch64 (qemu-user).
#     cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCORVANE_SYSROOT=FOLDER ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CORVANE_SYSROOT "" CACHE PATH "arm64 libraries unpacked (packaging/aarch64_sysroot.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_SYSROOT)
set(CMAKE_FIND_ROOT_PATH ${CORVANE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${CORVANE_SYSROOT})
# The arm64 libraries' own dependencies are found beside them when linking.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CORVANE_SYSROOT}/usr/lib/aarch64-linux-gnu")
# The headers of the unpacked packages, as a sysroot's /usr/include (Python's pyconfig.h wrapper
# includes <aarch64-linux-gnu/python3.11/pyconfig.h>); Python's interpreter under qemu names
# its folders without the sysroot.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CORVANE_SYSROOT}/usr/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CORVANE_SYSROOT}/usr/include)
set(Python_INCLUDE_DIR ${CORVANE_SYSROOT}/usr/include/python3.11 CACHE PATH "")
set(Python_NumPy_INCLUDE_DIR ${CORVANE_SYSROOT}/usr/lib/python3/dist-packages/numpy/core/include CACHE PATH "")
