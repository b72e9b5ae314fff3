# Cross toolchain: 32-bit x86 Windows through MinGW-w64 with the POSIX
# thread model, which std::thread needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(CMAKE_C_COMPILER NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc)
find_program(CMAKE_CXX_COMPILER NAMES i686-w64-mingw32-g++-posix)
find_program(CMAKE_RC_COMPILER NAMES i686-w64-mingw32-windres)
find_program(MINGW_DLLTOOL NAMES i686-w64-mingw32-dlltool)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER OR NOT MINGW_DLLTOOL)
  message(FATAL_ERROR "i686-w64-mingw32 compilers not found: run scripts/setup.sh")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
