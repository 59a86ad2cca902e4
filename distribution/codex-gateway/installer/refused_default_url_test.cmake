# Configures and builds a copy of the project with a default gateway URL
# that the base URL rules would rewrite; the build must fail and say why.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DINSTALLER_TESTS=OFF
          "-DDEFAULT_GATEWAY_URL=https://gateway.vorl.example/v1/"
  RESULT_VARIABLE configured OUTPUT_QUIET ERROR_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configure failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target codex-gateway-installer
  RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE ${BINARY})
if(built EQUAL 0)
  message(FATAL_ERROR "the build accepted a default gateway URL the rules rewrite")
endif()
if(NOT out MATCHES "DEFAULT_GATEWAY_URL \"https://gateway.vorl.example/v1/\" must be an https URL")
  message(FATAL_ERROR "the build failed without naming the refused URL:\n${out}")
endif()
