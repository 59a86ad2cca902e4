# Cross builds with Zig as the C and C++ compiler (scripts/zig). ZIG_TARGET
# names the target as Zig does: aarch64-macos.11.0, x86_64-macos.11.0,
# aarch64-linux-musl. Only the folders the build names are searched for
# headers and libraries, never the build machine's own.
set(ZIG_TARGET "" CACHE STRING "Zig target triple, e.g. aarch64-macos.11.0")
# The compiler checks' own projects need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET)
if(NOT ZIG_TARGET)
  message(FATAL_ERROR "set ZIG_TARGET, e.g. -DZIG_TARGET=aarch64-macos.11.0")
endif()

string(REGEX MATCH "^[^-]+" ZIG_ARCH "${ZIG_TARGET}")
if(ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  string(REGEX MATCH "[0-9]+\\.[0-9]+$" CMAKE_OSX_DEPLOYMENT_TARGET "${ZIG_TARGET}")
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
  find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14 REQUIRED)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${ZIG_ARCH})

set(zig ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig)
set(CMAKE_C_COMPILER ${zig}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig}/zig-c++)
set(CMAKE_AR ${zig}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${zig}/zig-ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_C_FLAGS_INIT "-target ${ZIG_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "-target ${ZIG_TARGET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${ZIG_TARGET}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
