# The tests of the Windows build, run under Wine (windows_test.sh): the
# tables that need no system at all, the stores of a Windows run in memory,
# and Windows' own files, registry, lock and programs. GoogleTest is built
# for Windows from its source (Debian's googletest).
set(GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH
    "GoogleTest's source folder, to build it for Windows")
add_library(gtest_windows STATIC ${GTEST_SOURCE_DIR}/src/gtest-all.cc
                                 ${GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_include_directories(gtest_windows SYSTEM PUBLIC ${GTEST_SOURCE_DIR}/include
                                         PRIVATE ${GTEST_SOURCE_DIR})

add_executable(installer_tests
  fake_system.cpp
  env_windows_test.cpp key_command_test.cpp online_test.cpp options_test.cpp paths_windows_test.cpp
  new_text_test.cpp real_system_windows_test.cpp text_test.cpp validate_test.cpp)
target_link_libraries(installer_tests PRIVATE installer_core gtest_windows toml_header_only)
target_compile_options(installer_tests PRIVATE ${warnings})

add_executable(win-helper test_tools/windows_helper.cpp)
target_link_libraries(win-helper PRIVATE installer_core)
target_compile_options(win-helper PRIVATE ${warnings})

# curl.exe, which Wine lacks, in a folder of its own for PATH.
add_executable(curl-stand-in test_tools/curl_stand_in.cpp)
set_target_properties(curl-stand-in PROPERTIES OUTPUT_NAME curl
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/curl-stand-in)
