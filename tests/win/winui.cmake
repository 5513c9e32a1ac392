# The window module's Windows tests: a case runner and a stand-in command
# interpreter, cross-built with the Windows program and run under Wine by
# tests/win/winui.sh. Included by tests/win/CMakeLists.txt.
if(YARVO_PLATFORM STREQUAL "win32")
  # The program's own icon as resource 1, as in yarvo.exe, so the tray and
  # window icons come from it (the icon is made with yarvo.exe).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/winui_test.rc "1 ICON \"${CMAKE_BINARY_DIR}/yarvo.ico\"\n")
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/winui_test.rc PROPERTIES OBJECT_DEPENDS
                                                                          ${CMAKE_BINARY_DIR}/yarvo.ico)
  add_executable(winui_test ${CMAKE_CURRENT_LIST_DIR}/winui_test.cpp ${CMAKE_CURRENT_BINARY_DIR}/winui_test.rc)
  add_dependencies(winui_test yarvo)
  target_link_libraries(winui_test PRIVATE yarvo_window yarvo_platform)
  target_link_options(winui_test PRIVATE -municode)
  add_executable(winui_cmd ${CMAKE_CURRENT_LIST_DIR}/winui_cmd.cpp)
  # Nothing in it uses threads, yet the unwinder's thread-local emulation,
  # linked after every library, does: its pthread calls are asked for first.
  target_link_options(winui_cmd PRIVATE -municode -Wl,-u,pthread_key_create,-u,pthread_once,-u,pthread_getspecific
                      -Wl,-u,pthread_setspecific)
  # A loader DLL whose browser control never comes, under the real name.
  add_library(winui_wv2 SHARED ${CMAKE_CURRENT_LIST_DIR}/winui_wv2.cpp)
  target_include_directories(winui_wv2 PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # The toolchain's static runtime is set for executables only.
  target_link_options(winui_wv2 PRIVATE -static -L${YARVO_MINGW_GCC} -Wl,-u,pthread_key_create,-u,pthread_once,-u,pthread_getspecific
                      -Wl,-u,pthread_setspecific)
  set_target_properties(winui_wv2 PROPERTIES OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY
                                             ${CMAKE_BINARY_DIR}/tests/win/wv2)
  set_target_properties(winui_test winui_cmd PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/win)
else()
  # make test builds the Windows programs first (make windows).
  set(YARVO_WIN_BUILD ${PROJECT_SOURCE_DIR}/build-windows CACHE PATH "The Windows cross-build whose programs Wine runs")
  add_test(NAME winui_under_wine COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/winui.sh ${YARVO_WIN_BUILD}
                                         ${PROJECT_SOURCE_DIR}/tests/e2e/out)
  set_tests_properties(winui_under_wine PROPERTIES TIMEOUT 600 LABELS wine SKIP_RETURN_CODE 77)
endif()
