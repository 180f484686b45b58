# Cross-compiling Brevanto.exe with Debian's mingw-w64, against the libraries
# scripts/build-windows-deps puts in BREVANTO_WINDOWS_SYSROOT (the windows preset sets it), with
# the programs run under Wine through tests/wine-env.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: std::thread, std::jthread, stop_token and shared_mutex need it.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT BREVANTO_WINDOWS_SYSROOT)
  set(BREVANTO_WINDOWS_SYSROOT "$ENV{BREVANTO_WINDOWS_SYSROOT}")
endif()
if(NOT BREVANTO_WINDOWS_SYSROOT)
  set(BREVANTO_WINDOWS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-windows/sysroot")
endif()
get_filename_component(BREVANTO_WINDOWS_SYSROOT "${BREVANTO_WINDOWS_SYSROOT}" ABSOLUTE)
# try_compile projects read this file again in folders of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BREVANTO_WINDOWS_SYSROOT)

# Libraries, headers and packages come only from mingw's own folder and the sysroot; programs
# only from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${BREVANTO_WINDOWS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${BREVANTO_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 and later; no min/max macros; the lean windows.h.
set(CMAKE_C_FLAGS_INIT "-DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00")
# libgcc, libstdc++ and winpthread inside every program: Brevanto.exe imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(wine_env "${CMAKE_CURRENT_LIST_DIR}/../tests/wine-env" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_env};run")
