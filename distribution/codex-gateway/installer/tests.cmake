find_package(GTest QUIET)
if(NOT GTest_FOUND)
  message(FATAL_ERROR "GoogleTest not found: install libgtest-dev (Debian) or googletest (Homebrew)")
endif()
include(GoogleTest)

include(test_sources.cmake)
add_executable(installer_tests ${installer_test_sources})
if(INSTALLER_SANITIZE)
  target_sources(installer_tests PRIVATE sanitizer_options.cpp)
  set_source_files_properties(sanitizer_options.cpp PROPERTIES
    COMPILE_DEFINITIONS "SANITIZER_REPORT_DIR=\"${SANITIZER_REPORT_DIR}\"")
endif()
target_link_libraries(installer_tests PRIVATE
  installer_core GTest::gtest GTest::gtest_main toml_header_only json_header_only)
target_compile_definitions(installer_tests PRIVATE
  INSTALLER_EXE="$<TARGET_FILE:codex-gateway-installer>"
  STAND_INS_DIR="${PROJECT_SOURCE_DIR}/scripts/stand-ins")
add_dependencies(installer_tests codex-gateway-installer)
gtest_discover_tests(installer_tests DISCOVERY_TIMEOUT 60)

# A refused default must stop the build, with a message that says why.
add_test(NAME default_gateway_url_refused
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${CMAKE_BINARY_DIR}/refused-url
          -P ${CMAKE_CURRENT_SOURCE_DIR}/refused_default_url_test.cmake)

# A release never ships the placeholder gateway unless it is for tests.
add_test(NAME release_refuses_a_reserved_default
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/release_default_test.sh ${PROJECT_SOURCE_DIR})

# A newcomer's scripts/try fetches no cross compiler and no Codex CLI.
add_test(NAME try_fetches_only_what_it_needs
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/try_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(try_fetches_only_what_it_needs PROPERTIES TIMEOUT 600)

add_test(NAME terminal_in_tmux
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tmux_test.sh $<TARGET_FILE:codex-gateway-installer>)

# The real Codex CLI as a peer (scripts/codex-cli): each scenario against
# the oldest version the tests pin and the newest release, once, in the
# normal build only (the sanitizers add nothing to what Codex does); skipped,
# with the reason, where that CLI or a network namespace is missing.
add_executable(toml-dump test_tools/toml_dump.cpp)
target_link_libraries(toml-dump PRIVATE installer_core toml_header_only)
if(NOT INSTALLER_SANITIZE)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/codex-cli --versions
                  OUTPUT_VARIABLE codex_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" codex_versions "${codex_versions}")
  list(GET codex_versions -1 newest_codex)
  foreach(version ${codex_versions})
    set(scenarios exec-fresh exec-any-environment exec-codex-only exec-stored-api-key
                  exec-chatgpt-login
                  exec-fails-closed mcp-tables-survive doctor user-files verify-asks-codex
                  enforce-bypasses enforce-gives-back enforce-without-a-key unreadable-files
                  mobileconfig-holds enforce-reaches-no-other-host verify-other-hosts
                  verify-expects verify-any-shell codex-home-elsewhere app-server-sessions
                  login-and-models)
    # What only the newest has: `codex exec --remote` to a running app server,
    # the allow-list and gateway enrollment of requirements.toml.
    if(version STREQUAL newest_codex)
      list(APPEND scenarios app-server-rotation verify-follows-codex)
    endif()
    foreach(scenario ${scenarios})
      set(name codex_cli_${version}_${scenario})
      add_test(NAME ${name}
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/codex_cli_test.sh
                $<TARGET_FILE:codex-gateway-installer> $<TARGET_FILE:toml-dump> ${version}
                ${scenario})
      # Most of a scenario is waiting on Codex: scripts/test runs these
      # beside everything else (the label).
      set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS waits)
    endforeach()
    # Twelve `codex doctor` runs of several seconds each; three shells'
    # turns that reach no gateway, each of which 0.169.0 retries for the
    # whole minute exec_turn gives it.
    set_tests_properties(codex_cli_${version}_user-files codex_cli_${version}_codex-home-elsewhere
      PROPERTIES TIMEOUT 600)
  endforeach()
endif()

# Fleet runs as root for users made in a mount namespace of the test's own,
# and the README's fleet scripts as written.
add_test(NAME fleet_runs_for_each_user
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fleet_test.sh $<TARGET_FILE:codex-gateway-installer>)
set_tests_properties(fleet_runs_for_each_user PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The README's runnable blocks as written, in namespaces of the test's own:
# the normal build only, since two of them build the sources again.
if(NOT INSTALLER_SANITIZE)
  add_test(NAME readme_blocks_run_as_written
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_test.sh $<TARGET_FILE:codex-gateway-installer>)
  set_tests_properties(readme_blocks_run_as_written PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
endif()

# Root acts for a user whom only the system's user database (NSS) knows, as
# a user from a directory is; scripts/test runs it on the Linux archive's
# binary too.
add_test(NAME a_user_only_nss_knows
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nss_user_test.sh $<TARGET_FILE:codex-gateway-installer>)
set_tests_properties(a_user_only_nss_knows PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# -online with the real curl against a loopback HTTPS stand-in.
add_test(NAME online_with_real_curl
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/online_test.sh $<TARGET_FILE:codex-gateway-installer>)
set_tests_properties(online_with_real_curl PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# Real bash, zsh, dash and fish read the startup files an install writes.
add_test(NAME startup_files_in_real_shells
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/shells_test.sh $<TARGET_FILE:codex-gateway-installer>)
set_tests_properties(startup_files_in_real_shells PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)

# A kill at any instant leaves every file whole: at every system-call stop
# of small runs, and at random instants of runs over 8 MiB files.
# Minutes of runs: the sanitizer build, which finds nothing more in them,
# leaves them out.
# A large file read where it lies, cut short by another program meanwhile.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(cut-short test_tools/cut_short.cpp)
  add_test(NAME a_file_cut_short_while_read
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cut_short_test.sh
            $<TARGET_FILE:codex-gateway-installer> $<TARGET_FILE:cut-short>)
  set_tests_properties(a_file_cut_short_while_read PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# Second names of the old files that cannot be removed once a run is done.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(unlink-fails test_tools/unlink_fails.cpp)
  add_test(NAME second_names_that_cannot_be_removed
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/second_names_test.sh
            $<TARGET_FILE:codex-gateway-installer> $<TARGET_FILE:unlink-fails>)
  set_tests_properties(second_names_that_cannot_be_removed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT INSTALLER_SANITIZE)
  add_executable(kill-at test_tools/kill_at.cpp)
  add_test(NAME killed_runs_leave_files_whole
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/kill_test.sh
            $<TARGET_FILE:codex-gateway-installer> $<TARGET_FILE:kill-at>)
  set_tests_properties(killed_runs_leave_files_whole PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1500)
endif()

# The Windows build under Wine, in a prefix of each test's own: its unit
# tests, and whole runs of the .exe (the stores, -enforce, the real Codex
# for Windows, -online with a curl.exe stand-in, runs killed part-way).
# scripts/windows builds it (scripts/release does); skipped without it or
# without Wine. The sanitizers see nothing of a Windows program.
if(NOT INSTALLER_SANITIZE)
  set(WINDOWS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-cross/x86_64-windows CACHE PATH
      "The Windows cross build that the tests run under Wine")
  foreach(scenario unit runs enforce codex online killed)
    add_test(NAME windows_${scenario}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_test.sh ${WINDOWS_BUILD_DIR} ${scenario})
    # Mostly waiting on Wine: scripts/test runs these beside the rest once
    # the archives are built (the label).
    set_tests_properties(windows_${scenario} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS wine)
  endforeach()
endif()
