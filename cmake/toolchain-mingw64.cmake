# Cross build of the Windows x64 programs on Debian with mingw-w64 (the -posix compilers, so
# std::thread works). The libraries come from the prefix that scripts/build-windows-deps
# builds: static OpenSSL, nghttp2, libcurl and prometheus-cpp's core, and header-only Boost reached through a folder
# that holds only a `boost` link. Programs link statically and need no mingw DLLs; ctest and
# other runs of built programs go through Wine.
#
# Usage: -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DTP_WIN_DEPS_PREFIX=<prefix>
# (or the environment variable TP_WIN_DEPS_PREFIX), as the windows-x64 preset does.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TP_MINGW_TRIPLE}-windres)

# The toolchain file is read again for every try_compile project, which sees no cache of
# ours unless the variable is forwarded.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TP_WIN_DEPS_PREFIX)
if(NOT TP_WIN_DEPS_PREFIX AND DEFINED ENV{TP_WIN_DEPS_PREFIX})
  set(TP_WIN_DEPS_PREFIX "$ENV{TP_WIN_DEPS_PREFIX}")
endif()
set(TP_WIN_DEPS_PREFIX "${TP_WIN_DEPS_PREFIX}" CACHE PATH
  "Prefix with the Windows builds of OpenSSL, nghttp2, libcurl and prometheus-cpp (scripts/build-windows-deps)")
if(NOT TP_WIN_DEPS_PREFIX OR NOT EXISTS "${TP_WIN_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR
    "TP_WIN_DEPS_PREFIX ('${TP_WIN_DEPS_PREFIX}') is not a complete dependency prefix: "
    "run scripts/build-windows-deps and pass the prefix it prints")
endif()

# Libraries, headers and package files come from the mingw sysroot and the prefix only, never
# from the host; programs (pkg-config, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TP_MINGW_TRIPLE} ${TP_WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${TP_WIN_DEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_ROOT ${TP_WIN_DEPS_PREFIX})
set(Boost_ROOT ${TP_WIN_DEPS_PREFIX})
# pkg-config (libnghttp2) reads only the prefix's package files.
set(ENV{PKG_CONFIG_LIBDIR} "${TP_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Windows 10 API level; the static libcurl and nghttp2 must not be declared dllimport.
set(tp_windows_defines
  "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DCURL_STATICLIB -DNGHTTP2_STATICLIB")
set(CMAKE_C_FLAGS_INIT "${tp_windows_defines}")
set(CMAKE_CXX_FLAGS_INIT "${tp_windows_defines}")
unset(tp_windows_defines)

# Everything static (libgcc, libstdc++, winpthread), so the programs run without mingw DLLs.
# The system libraries that the static OpenSSL, libcurl and Asio need come last on every link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_STANDARD_LIBRARIES
  "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -ladvapi32 -lgdi32 -luser32 -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES}")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
