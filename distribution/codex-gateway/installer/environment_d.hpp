// ~/.config/environment.d/vorl-codex-gateway.conf: the two variables for
// what systemd starts in the user's session, where the machine reads such
// files. Its failures are passed over.
#pragma once

#include <string>
#include <string_view>

#include "plan.hpp"
#include "system.hpp"

namespace installer {

std::string environmentDPath(std::string_view home);

// Follows symbolic links; anything but a folder, or a failed look-up, is no.
bool dirExists(const System& system, const std::string& path);

// Whether the machine reads ~/.config/environment.d: /etc/environment exists,
// or ~/.config is a directory.
bool hasEnvironmentD(const System& system, const std::string& etcEnvironment,
                     std::string_view home);

// The whole file, where the machine reads such files and its folder can be
// made; otherwise an edit that changes nothing.
FileEdit writeEnvironmentD(System& system, std::string_view home, std::string_view baseURL,
                           std::string_view key);

FileEdit removeEnvironmentD(std::string_view home);

}  // namespace installer
