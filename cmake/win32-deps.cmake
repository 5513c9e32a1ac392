# The libraries of the Windows cross-build. Header-only ones (Boost, JSON,
# fmt) are Debian's own headers, reached through a folder of links so that
# the rest of /usr/include (glibc's) stays out of sight; the C libraries are
# the static ones scripts/cross-libs.sh built, found through their .pc files
# and OpenSSL's own lookup.
set(yarvo_hostinc ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${yarvo_hostinc})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${yarvo_hostinc}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${yarvo_hostinc}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 APIs; no min/max macros to fight std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# Asio's handler objects make sections past the 2^16 of plain COFF.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${yarvo_hostinc})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${yarvo_hostinc})
# Debian's libfmt is built for Linux; its header-only form needs nothing else.
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${yarvo_hostinc})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

find_package(PkgConfig REQUIRED)
set(yarvo_pc "")
foreach(p ${YARVO_WIN_DEPS})
  list(APPEND yarvo_pc ${p}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" yarvo_pc "${yarvo_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${yarvo_pc}")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

# GoogleTest for the Windows test programs, built from Debian's source (it
# names its targets GTest::gtest and GTest::gmock itself).
if(YARVO_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
