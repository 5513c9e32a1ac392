# LLVM's linker where it is installed: the sanitized test build links about a
# hundred large test programs, and a rebuild whose objects all come from
# ccache is then mostly linking, which lld does several times faster than
# GNU ld. The cross build keeps MinGW's GNU ld (cmake/mingw-w64.cmake).
option(YARVO_LLD "Link with lld when it is installed (not for the cross build)" ON)
if(YARVO_LLD AND NOT CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(YARVO_LLD_PROGRAM ld.lld)
  if(YARVO_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
    message(STATUS "Linking with lld")
  endif()
endif()
