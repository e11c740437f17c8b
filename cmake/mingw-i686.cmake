# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (the
# posix-threads variant, which has std::thread and std::mutex).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TESSEL_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${TESSEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TESSEL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSEL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers of the target only; programs of the build machine.
# TESSEL_WIN_DEPS (the prefix of the cross-built OpenSSL and GoogleTest)
# joins the search roots.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSEL_MINGW_TRIPLE} ${TESSEL_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-times and the thread library go into each module, so
# that a program and its DLLs need nothing beside them but system DLLs.
# binmode.o opens every file (and the standard streams) of a program in
# binary mode, as on POSIX: DER and PKCS#7 files must not get CR LF line ends.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -l:binmode.o")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
