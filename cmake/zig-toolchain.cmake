# Cross builds with Zig as the C and C++ compiler (scripts/zig). ZIG_TARGET
# names the target as Zig does: aarch64-macos.11.0, x86_64-macos.11.0,
# aarch64-linux-gnu.2.28, x86_64-windows-gnu. Only the folders the build
# names are searched for headers and libraries, never the build machine's
# own.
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
elseif(ZIG_TARGET MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
  set(CMAKE_RC_COMPILER "" CACHE FILEPATH "" FORCE)
else()
  set(CMAKE_SYSTEM_NAME Linux)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${ZIG_ARCH})

set(zig ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig)
set(CMAKE_C_COMPILER ${zig}/zig-cc)
set(CMAKE_CXX_COMPILER ${zig}/zig-c++)
set(CMAKE_AR ${zig}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${zig}/zig-ranlib CACHE FILEPATH "" FORCE)
# No path of the clone, the build folder or the builder's cache in what is
# built: the same commit gives the same bytes wherever it is built. The
# macOS linker would also keep a debugging map that names every object file
# and source by its path (-S leaves it out; the binary is still signed).
get_filename_component(source_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# Where scripts/bootstrap put Zig and utf8proc's source, as scripts/zig/zig
# finds it.
if(DEFINED ENV{CODEX_CLI_CACHE})
  set(zig_cache $ENV{CODEX_CLI_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(zig_cache $ENV{XDG_CACHE_HOME}/codex-gateway-installer)
else()
  set(zig_cache $ENV{HOME}/.cache/codex-gateway-installer)
endif()
set(prefix_maps "-ffile-prefix-map=${source_root}=. -ffile-prefix-map=${zig_cache}=cache")
set(CMAKE_C_FLAGS_INIT "-target ${ZIG_TARGET} ${prefix_maps}")
set(CMAKE_CXX_FLAGS_INIT "-target ${ZIG_TARGET} ${prefix_maps}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-target ${ZIG_TARGET}")
if(ZIG_TARGET MATCHES "-macos")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-S")
  # The binary's UUID would follow the number of processors (scripts/zig/one-cpu).
  set(CMAKE_CXX_LINKER_LAUNCHER ${zig}/one-cpu)
  set(CMAKE_C_LINKER_LAUNCHER ${zig}/one-cpu)
elseif(ZIG_TARGET MATCHES "-windows")
  # No debugging information and no .pdb beside the .exe: both would name
  # the builder's folders (libunwind's among them), and the .exe a .pdb
  # by a GUID of this link's own.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -s")
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
