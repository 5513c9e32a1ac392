# The Windows backends' tests: win_test.exe is cross-built with the Windows
# program; on Linux, CTest runs it under Wine through wine.sh, which brings
# its own X server and Wine prefix. Included by tests/win/CMakeLists.txt.
if(YARVO_PLATFORM STREQUAL "win32")
  add_executable(win_test ${CMAKE_CURRENT_LIST_DIR}/win_test.cpp)
  target_link_libraries(win_test PRIVATE yarvo_platform yarvo_capture yarvo_files yarvo_testutil PkgConfig::TURBOJPEG)
  target_link_options(win_test PRIVATE -municode)
  set_target_properties(win_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/win)
else()
  # make test builds it first (make windows).
  set(YARVO_WIN_BUILD ${PROJECT_SOURCE_DIR}/build-windows CACHE PATH "The Windows cross-build whose programs Wine runs")
  add_test(NAME win_backends_under_wine
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wine.sh ${YARVO_WIN_BUILD}/tests/win/win_test.exe)
  set_tests_properties(win_backends_under_wine PROPERTIES TIMEOUT 300 LABELS wine)
endif()
