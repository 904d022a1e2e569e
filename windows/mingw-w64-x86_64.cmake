# Cross toolchain for the Windows x64 build of the driver: mingw-w64 from
# the Debian packages gcc-mingw-w64-x86-64, g++-mingw-w64-x86-64 and
# mingw-w64-x86-64-dev (headers and import libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(YK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${YK_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${YK_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${YK_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only; programs (python3,
# the host compiler for the layout probe) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${YK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
