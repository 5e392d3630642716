# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers.
#
# The -posix compilers are named explicitly: the plain x86_64-w64-mingw32-g++ is the win32 thread
# model, which has no std::thread or std::latch in GCC 12. Everything is linked statically so that
# no MinGW runtime or library DLL has to ship beside the executables.
#
# Libraries come from the MinGW system folder (zlib) and from the prefix that
# scripts/windows-deps fills; VELMORA_WINDOWS_PREFIX points elsewhere if wanted.
# Executables run under Wine in the prefix that scripts/wine-env starts (VELMORA_WINEPREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velmora_triplet x86_64-w64-mingw32)
get_filename_component(_velmora_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

if(NOT DEFINED VELMORA_WINDOWS_PREFIX)
  if(DEFINED ENV{VELMORA_WINDOWS_PREFIX})
    set(VELMORA_WINDOWS_PREFIX "$ENV{VELMORA_WINDOWS_PREFIX}")
  else()
    set(VELMORA_WINDOWS_PREFIX "${_velmora_repo}/build/windows-deps/prefix")
  endif()
endif()
if(NOT DEFINED VELMORA_WINEPREFIX)
  if(DEFINED ENV{VELMORA_WINEPREFIX})
    set(VELMORA_WINEPREFIX "$ENV{VELMORA_WINEPREFIX}")
  else()
    set(VELMORA_WINEPREFIX "${_velmora_repo}/build/windows/wineprefix")
  endif()
endif()
# try_compile projects read this file again in their own folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDOWS_PREFIX VELMORA_WINEPREFIX)

set(CMAKE_C_COMPILER ${_velmora_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velmora_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_velmora_triplet}-windres)
# The gcc- wrappers understand LTO objects; CMake would otherwise pick the plain binutils.
set(CMAKE_AR ${_velmora_triplet}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_velmora_triplet}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH "/usr/${_velmora_triplet}" "${VELMORA_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the Windows .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELMORA_WINDOWS_PREFIX}/lib/pkgconfig:${VELMORA_WINDOWS_PREFIX}/share/pkgconfig:/usr/${_velmora_triplet}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows' platform files put import libraries (.dll.a) first after this file has run, so the
# static-only search is set from a project include instead; see static-only.cmake.
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/static-only.cmake")

# Test discovery runs the test executables; under Wine that belongs to test time, after
# scripts/wine-env has started the prefix, not to the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

find_program(_velmora_wine NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    bash ${_velmora_repo}/scripts/wine-xvfb.sh velmora_with_wine ${VELMORA_WINEPREFIX} ${_velmora_wine})
