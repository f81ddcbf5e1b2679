# The wheels' compiler: zig for glibc 2.28, through the wrappers of packaging/zig_toolchain.sh
# (cc, c++, ar, ranlib and the target's name in one folder).
#     cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake -DTARVEX_ZIG_TOOLS=FOLDER ...
# A processor other than this machine's is a cross-build: programs built for it run under
# TARVEX_ZIG_EMULATOR (qemu-aarch64 -L SYSROOT, say). The third-party libraries are named to
# CMake one by one (the Makefile's wheels target), so that nothing of this machine's /usr,
# built for a newer glibc, comes in.
set(TARVEX_ZIG_TOOLS "" CACHE PATH "folder of zig's compiler wrappers (packaging/zig_toolchain.sh)")
set(TARVEX_ZIG_EMULATOR "" CACHE STRING "runs the target's programs in a cross-build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_ZIG_TOOLS TARVEX_ZIG_EMULATOR)
if(NOT EXISTS "${TARVEX_ZIG_TOOLS}/target")
  message(FATAL_ERROR "TARVEX_ZIG_TOOLS (${TARVEX_ZIG_TOOLS}) holds no zig wrappers: make them with "
                      "packaging/zig_toolchain.sh PROCESSOR FOLDER")
endif()
file(STRINGS "${TARVEX_ZIG_TOOLS}/target" tarvex_zig_target LIMIT_COUNT 1)
string(REGEX MATCH "^[^-]+" tarvex_zig_processor "${tarvex_zig_target}")
if(NOT tarvex_zig_processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${tarvex_zig_processor})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVEX_ZIG_EMULATOR})
endif()
set(CMAKE_C_COMPILER ${TARVEX_ZIG_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${TARVEX_ZIG_TOOLS}/c++)
set(CMAKE_AR ${TARVEX_ZIG_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVEX_ZIG_TOOLS}/ranlib CACHE FILEPATH "")
# Modules linked stripped: the binutils here strip no other processor's files, so CMake's
# install --strip (scikit-build-core's default) is left nothing to do. zig builds the C++
# runtime it links in with the optimisation the link line names (none: its debug build).
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s -O2")
set(CMAKE_STRIP "" CACHE FILEPATH "")
