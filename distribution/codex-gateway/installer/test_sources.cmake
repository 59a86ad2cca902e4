set(installer_test_sources
  test_support.cpp fake_system.cpp
  codex_home_lines_test.cpp config_toml_test.cpp driver_test.cpp dry_run_test.cpp echo_test.cpp enforce_test.cpp env_unix_test.cpp paths_test.cpp
  gui_darwin_test.cpp home_owner_test.cpp launch_agent_test.cpp mobileconfig_test.cpp options_test.cpp plan_test.cpp shell_rc_test.cpp
  key_command_test.cpp new_text_test.cpp online_test.cpp process_test.cpp startup_files_test.cpp
  text_test.cpp validate_test.cpp
  verify_test.cpp)
