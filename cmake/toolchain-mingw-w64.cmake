# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake ...
# The libraries come from Debian's Windows zlib (libz-mingw-w64-dev, under
# /usr/x86_64-w64-mingw32) and from the prefix that scripts/windows-deps.sh
# fills with bzip2, liblzma and Zstandard (ORPF_WINDOWS_DEPS_PREFIX in the
# environment, else build/windows-deps/prefix of this work tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORPF_MINGW_TRIPLET x86_64-w64-mingw32)

# The -posix compilers: the default win32 thread model has no std::thread,
# std::mutex or std::condition_variable.
set(CMAKE_C_COMPILER ${ORPF_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORPF_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORPF_MINGW_TRIPLET}-windres)

# A static runtime (libgcc, libstdc++ and winpthread linked in): the
# programs run without mingw's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Debian's Windows zlib has both libz.a and the import library of zlib1.dll;
# find_library would take the import library first.
set(ZLIB_USE_STATIC_LIBS ON)

# The prefix's liblzma is static: lzma.h must declare plain functions, not
# imports from its DLL, which it does on Windows unless told. (bzip2's bzlib.h
# declares plain functions unless BZ_IMPORT is defined, and includes
# windows.h into whatever includes it.)
set(CMAKE_C_FLAGS_INIT "-DLZMA_API_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-DLZMA_API_STATIC")

if(DEFINED ENV{ORPF_WINDOWS_DEPS_PREFIX})
  set(ORPF_WINDOWS_DEPS_PREFIX "$ENV{ORPF_WINDOWS_DEPS_PREFIX}")
else()
  get_filename_component(ORPF_WINDOWS_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix" ABSOLUTE)
endif()

# Headers, libraries and CMake packages from the Windows roots only; programs
# (pkg-config, the compilers' helpers) from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORPF_MINGW_TRIPLET} "${ORPF_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (Zstandard's libzstd.pc) reads the prefix's files, never the
# machine's own, which describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${ORPF_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
