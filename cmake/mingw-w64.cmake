# Cross-building the Windows program on Linux: clang aimed at MinGW-w64,
# with the runtime, headers and binutils of Debian's posix-threads MinGW-w64
# GCC (libstdc++ and winpthreads, linked statically into one executable).
#
# Not g++ itself: Debian's MinGW-w64 g++ is GCC 12, which destroys
# temporaries in co_await expressions twice (the top CMakeLists.txt refuses
# it for Linux too), and the task code is full of such expressions.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(YARVO_MINGW_TRIPLE x86_64-w64-mingw32)

file(GLOB YARVO_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${YARVO_MINGW_TRIPLE}/*-posix)
list(SORT YARVO_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET YARVO_MINGW_GCC_DIRS 0 YARVO_MINGW_GCC)
if(NOT EXISTS "${YARVO_MINGW_GCC}/include/c++")
  message(FATAL_ERROR "No posix-threads MinGW-w64 GCC under /usr/lib/gcc/${YARVO_MINGW_TRIPLE} (apt-get install mingw-w64)")
endif()

find_program(YARVO_WIN_CLANG clang REQUIRED)
find_program(YARVO_WIN_CLANGXX clang++ REQUIRED)
set(CMAKE_C_COMPILER ${YARVO_WIN_CLANG})
set(CMAKE_CXX_COMPILER ${YARVO_WIN_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${YARVO_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${YARVO_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${YARVO_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${YARVO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${YARVO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Clang cannot read the "12-posix" version folder by itself, so libstdc++'s
# headers and archives are named here.
# The sysroot keeps /usr/include (glibc's) off the search path, where clang
# would otherwise put it after MinGW's own headers.
# Thread-local variables the GCC way (emulated TLS): libstdc++ was built by
# GCC, and std::call_once reaches its thread-locals by those names.
# No address-significance tables either: GNU ld keeps clang's .llvm_addrsig
# as a section far outside the image, and Windows (and Wine) then refuse to
# load the program.
set(yarvo_sysroot "--sysroot=/usr/${YARVO_MINGW_TRIPLE} -femulated-tls -fno-addrsig")
set(CMAKE_C_FLAGS_INIT "${yarvo_sysroot}")
set(CMAKE_CXX_FLAGS_INIT
    "${yarvo_sysroot} -isystem ${YARVO_MINGW_GCC}/include/c++ -isystem ${YARVO_MINGW_GCC}/include/c++/${YARVO_MINGW_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${yarvo_sysroot} -static -L${YARVO_MINGW_GCC}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${yarvo_sysroot} -static -L${YARVO_MINGW_GCC}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${yarvo_sysroot} -static -L${YARVO_MINGW_GCC}")
# After every object and archive: clang puts its own -lstdc++ too early for
# libstdc++'s and libgcc_eh's use of winpthreads. The system libraries are
# CMake's usual MinGW set.
set(yarvo_winlibs "-lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lstdc++ -lgcc_eh -lpthread ${yarvo_winlibs}" CACHE STRING "")
set(CMAKE_C_STANDARD_LIBRARIES "-lgcc_eh -lpthread ${yarvo_winlibs}" CACHE STRING "")
# -O0 objects with Beast in them are slow and huge; -Og keeps them debuggable.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")

# The cross-built libraries (scripts/cross-libs.sh) and the MinGW sysroot;
# build tools still come from the Linux host.
set(CMAKE_FIND_ROOT_PATH /usr/${YARVO_MINGW_TRIPLE} ${YARVO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Wine runs the test programs when CTest asks for a cross-built one.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# The overlay links lwIP into relocatable objects and renames symbols in
# them: those tools must be the COFF ones.
set(YARVO_LD /usr/bin/${YARVO_MINGW_TRIPLE}-ld CACHE FILEPATH "")
set(YARVO_OBJCOPY /usr/bin/${YARVO_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
