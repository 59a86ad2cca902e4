// The launch agent: on macOS, `launchctl setenv` lasts until the user logs
// out, so apps started from the Dock or Finder would lose the key at the
// next login. A per-user agent sets both variables again at every login.
// Written where the home folder has a Library folder, as every macOS home
// does; the installer does not load it.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// ~/Library/LaunchAgents/com.vorlhub.codex-gateway.plist.
std::string launchAgentPath(std::string_view home);

// Whether the home gets an agent: it has a Library folder.
bool wantsLaunchAgent(const System& system, std::string_view home);

// The property list: Label, RunAtLoad, and ProgramArguments that have sh
// run launchctl setenv for the URL and the key, given as arguments so that
// no quoting of theirs reaches the shell.
std::string launchAgentPlist(std::string_view baseURL, std::string_view key);

// The whole file, mode 0600 whether it is new or was there.
[[nodiscard]] Result<FileEdit> writeLaunchAgent(System& system, std::string_view home,
                                                std::string_view baseURL, std::string_view key);

// Its removal, required: an agent left behind would set the key again at
// the next login. Action::keep when there is none.
FileEdit removeLaunchAgent(const System& system, std::string_view home);

}  // namespace installer
