# The Windows backends' tests: win_test.exe is cross-built with the Windows
# program; on Linux, CTest runs it under Wine through wine.sh, which brings
# its own X server and Wine prefix. Included by tests/win/CMakeLists.txt.
if(YARVO_PLATFORM STREQUAL "win32")
  add_executable(win_test ${CMAKE_CURRENT_LIST_DIR}/win_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dupwatch_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp)
  add_dependencies(win_test yarvo)
  target_link_libraries(win_test PRIVATE yarvo_platform yarvo_capture yarvo_files yarvo_testutil yarvo_log PkgConfig::TURBOJPEG)
  target_link_options(win_test PRIVATE -municode)
  add_executable(win_probe ${CMAKE_CURRENT_LIST_DIR}/win_probe.cpp)
  target_link_options(win_probe PRIVATE -municode -mwindows)
  set_target_properties(win_test win_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/win)
  # The capture benchmark under Wine (bench/win/run.sh runs it).
  add_executable(capture_win_bench ${PROJECT_SOURCE_DIR}/bench/win/capture_win_bench.cpp)
  target_link_libraries(capture_win_bench PRIVATE yarvo_platform yarvo_capture)
  set_target_properties(capture_win_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/win)
else()
  # make test builds it first (make windows).
  set(YARVO_WIN_BUILD ${PROJECT_SOURCE_DIR}/build-windows CACHE PATH "The Windows cross-build whose programs Wine runs")
  add_test(NAME win_backends_under_wine
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${YARVO_WIN_BUILD}/tests/win/win_test.exe)
  set_tests_properties(win_backends_under_wine PROPERTIES TIMEOUT 300 LABELS wine)
  # The whole session between yarvo.exe under Wine and this build's program.
  if(TARGET e2e_probe AND TARGET yarvo)
    add_test(NAME win_cross_session_under_wine COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cross.sh ${YARVO_WIN_BUILD}
                                                       ${CMAKE_BINARY_DIR})
    set_tests_properties(win_cross_session_under_wine PROPERTIES TIMEOUT 300 LABELS wine)
  endif()
endif()
