# A cross build cannot run the tests; it compiles them, so that they keep
# building for the other system. GTEST_INCLUDE_DIR holds gtest/ and gmock/.
set(GTEST_INCLUDE_DIR "" CACHE PATH "Folder holding the GoogleTest headers")
if(NOT GTEST_INCLUDE_DIR)
  message(FATAL_ERROR "a cross build of the tests needs -DGTEST_INCLUDE_DIR")
endif()
include(test_sources.cmake)
add_library(installer_test_objects OBJECT ${installer_test_sources})
target_include_directories(installer_test_objects SYSTEM PRIVATE ${GTEST_INCLUDE_DIR})
target_link_libraries(installer_test_objects PRIVATE installer_core toml_header_only json_header_only)
target_compile_options(installer_test_objects PRIVATE ${warnings})
target_compile_definitions(installer_test_objects PRIVATE
  INSTALLER_EXE="codex-gateway-installer" STAND_INS_DIR="stand-ins")
