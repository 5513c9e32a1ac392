# lwIP 2.1.3 from Debian's source package, unpacked outside the tree by
# src/overlay/stack/lwip_fetch.sh (run by scripts/setup.sh), built here with our
# own lwipopts.h. Debian's liblwip binary is never used: it is built for
# another system (NO_SYS=0, its own pool sizes).
#
# lwIP keeps its state in globals, so a process with two nodes (the tests and
# benchmarks) needs two copies of it. The core is linked into one relocatable
# object, and each copy is that object with every symbol made private except
# its table of entry points, renamed yl_ops_N (see lwip_ops.h).
# The same folder lwip_fetch.sh picks: YARVO_CACHE first.
if(DEFINED ENV{YARVO_CACHE} AND NOT "$ENV{YARVO_CACHE}" STREQUAL "")
  set(_lwip_default "$ENV{YARVO_CACHE}/lwip")
elseif(EXISTS /var/cache/yarvo/lwip/src/core/tcp.c)
  set(_lwip_default /var/cache/yarvo/lwip)
else()
  set(_lwip_default "$ENV{HOME}/.cache/yarvo/lwip")
endif()
set(YARVO_LWIP_DIR "${_lwip_default}" CACHE PATH "Unpacked lwIP source package (scripts/setup.sh fetches it)")
set(YARVO_LWIP_COPIES 4 CACHE STRING "lwIP copies linked in: the most nodes one process can hold")

if(NOT EXISTS ${YARVO_LWIP_DIR}/src/core/tcp.c)
  message(STATUS "lwIP source not found in ${YARVO_LWIP_DIR}: running src/overlay/stack/lwip_fetch.sh")
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lwip_fetch.sh RESULT_VARIABLE _lwip_rc)
  if(NOT EXISTS ${YARVO_LWIP_DIR}/src/core/tcp.c)
    message(FATAL_ERROR "lwIP source missing in ${YARVO_LWIP_DIR}: run scripts/setup.sh")
  endif()
endif()

find_program(YARVO_OBJCOPY NAMES llvm-objcopy objcopy REQUIRED)
find_program(YARVO_LD NAMES ld.lld ld REQUIRED)

file(GLOB _lwip_core ${YARVO_LWIP_DIR}/src/core/*.c)
file(GLOB _lwip_ip4 ${YARVO_LWIP_DIR}/src/core/ipv4/*.c)
file(GLOB _lwip_ip6 ${YARVO_LWIP_DIR}/src/core/ipv6/*.c)
add_library(yarvo_lwip_core OBJECT ${_lwip_core} ${_lwip_ip4} ${_lwip_ip6} ${CMAKE_CURRENT_LIST_DIR}/lwip_glue.c)
set(_lwip_includes ${CMAKE_CURRENT_LIST_DIR} ${YARVO_LWIP_DIR}/src/include)
target_include_directories(yarvo_lwip_core PUBLIC ${_lwip_includes})
set_target_properties(yarvo_lwip_core PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE OFF)
# lwIP's own code is not ours to tidy; its warnings would bury ours.
target_compile_options(yarvo_lwip_core PRIVATE -w)
set(_lwip_all ${CMAKE_CURRENT_BINARY_DIR}/lwip_all.o)
add_custom_command(OUTPUT ${_lwip_all}
  COMMAND ${YARVO_LD} -r -o ${_lwip_all} $<TARGET_OBJECTS:yarvo_lwip_core>
  DEPENDS yarvo_lwip_core $<TARGET_OBJECTS:yarvo_lwip_core>
  COMMAND_EXPAND_LISTS VERBATIM)
set(_lwip_copies "")
math(EXPR _lwip_last "${YARVO_LWIP_COPIES} - 1")
foreach(i RANGE ${_lwip_last})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/lwip_copy${i}.o)
  add_custom_command(OUTPUT ${_out}
    # Both names kept: llvm-objcopy (ELF) applies the keep list before the
    # rename, GNU objcopy for COFF (the Windows build) after it.
    COMMAND ${YARVO_OBJCOPY} --keep-global-symbol=yl_ops --keep-global-symbol=yl_ops_${i} --redefine-sym yl_ops=yl_ops_${i}
            ${_lwip_all} ${_out}
    DEPENDS ${_lwip_all} VERBATIM)
  list(APPEND _lwip_copies ${_out})
endforeach()
add_library(yarvo_lwip STATIC ${_lwip_copies} ${CMAKE_CURRENT_LIST_DIR}/lwip_copies.cpp)
target_include_directories(yarvo_lwip PUBLIC ${_lwip_includes})
target_compile_definitions(yarvo_lwip PRIVATE YARVO_LWIP_COPIES=${YARVO_LWIP_COPIES})
