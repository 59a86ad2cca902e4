// The gateway settings as one thing spread over every store: the process
// environment, Codex's config.toml, the shell startup files, the launch
// agent, the environment.d file and the launch environment.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "system.hpp"

namespace installer {

// Writes every store, all or nothing, under a lock on the home folder, and
// prints where the URL and the exports went; launchctl runs last.
[[nodiscard]] MaybeError applyEnv(System& system, std::string_view baseURL, std::string_view key);

// Removes the settings from every store, all or nothing: the error is that
// of the shell startup file, or of a missing home directory.
[[nodiscard]] MaybeError clearEnv(System& system);

struct Settings {
  std::string baseURL;
  std::string key;
};

// The settings in force, each from the first store that holds it. Never
// fails: what cannot be read is empty.
Settings readEnv(System& system);

// Follows symbolic links; anything but a folder, or a failed look-up, is no.
bool dirExists(const System& system, const std::string& path);

// Whether the machine reads ~/.config/environment.d: /etc/environment exists,
// or ~/.config is a directory.
bool hasEnvironmentD(const System& system, const std::string& etcEnvironment,
                     std::string_view home);

}  // namespace installer
