// The gateway settings as one thing spread over every store: the process
// environment, Codex's config.toml, the environment.d file, the shell
// startup file and the launch environment.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// Writes every store in a fixed order and prints where the URL and the
// exports went; stops at the first store that fails.
MaybeError applyEnv(std::string_view baseURL, std::string_view key);

// Removes the settings from every store; the error is that of the shell
// startup file, or of a missing home directory.
MaybeError clearEnv();

struct Settings {
  std::string baseURL;
  std::string key;
};

// The settings in force, each from the first store that holds it. Never
// fails: what cannot be read is empty.
Settings readEnv();

// Whether the machine reads ~/.config/environment.d: /etc/environment exists,
// or ~/.config is a directory.
bool hasEnvironmentD(const std::string& etcEnvironment, std::string_view home);

}  // namespace installer
