# Compiles go through ccache when it is there, so a rebuild, a second build
# folder or a fresh clone in another folder (as CI makes) reuses what any of
# them compiled before. Both the Linux and the cross build include this.
#
# The cache lives outside the tree, beside the cross-built libraries:
# CCACHE_DIR if set, else $YARVO_CACHE/ccache, else /var/cache/yarvo/ccache
# for root and ~/.cache/yarvo/ccache for anyone else.
option(YARVO_CCACHE "Compile through ccache when it is installed" ON)
if(NOT YARVO_CCACHE)
  return()
endif()
find_program(YARVO_CCACHE_PROGRAM ccache)
if(NOT YARVO_CCACHE_PROGRAM)
  return()
endif()

if(DEFINED ENV{CCACHE_DIR} AND NOT "$ENV{CCACHE_DIR}" STREQUAL "")
  set(_ccache_dir "$ENV{CCACHE_DIR}")
elseif(DEFINED ENV{YARVO_CACHE} AND NOT "$ENV{YARVO_CACHE}" STREQUAL "")
  set(_ccache_dir "$ENV{YARVO_CACHE}/ccache")
else()
  execute_process(COMMAND id -u OUTPUT_VARIABLE _ccache_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_ccache_uid STREQUAL "0")
    set(_ccache_dir /var/cache/yarvo/ccache)
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_ccache_dir "$ENV{XDG_CACHE_HOME}/yarvo/ccache")
  else()
    set(_ccache_dir "$ENV{HOME}/.cache/yarvo/ccache")
  endif()
endif()
set(YARVO_CCACHE_DIR "${_ccache_dir}" CACHE PATH "ccache's folder")
file(MAKE_DIRECTORY "${YARVO_CCACHE_DIR}")
# ccache's default size (5 GB) holds many versions: the sanitized test build
# and the cross build take about 0.6 GB together, compressed.

# Paths under the source folder are hashed relative to the build folder, and
# the debug info names the source folder as ".", so two clones in different
# folders share their results. Nothing here expands __FILE__ into anything
# but a log or an assertion message.
set(YARVO_CCACHE_LAUNCHER
    env "CCACHE_DIR=${YARVO_CCACHE_DIR}" "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
    ${YARVO_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${YARVO_CCACHE_LAUNCHER})
set(CMAKE_CXX_COMPILER_LAUNCHER ${YARVO_CCACHE_LAUNCHER})
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.>)
message(STATUS "Compiling through ccache (${YARVO_CCACHE_DIR})")
