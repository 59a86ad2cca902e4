// The launch agent that earlier installs wrote on macOS, so that apps
// started from the Dock or Finder had the key after a login. Codex now
// reads the key from its own file, so install and uninstall remove the
// agent wherever it is found: it would set an old key again at every login.
#pragma once

#include <string>
#include <string_view>

#include "plan.hpp"
#include "system.hpp"

namespace installer {

// ~/Library/LaunchAgents/com.vorlhub.codex-gateway.plist.
std::string launchAgentPath(std::string_view home);

// Its removal, required, where the path is there and leads to no folder,
// FIFO, socket or device (a link goes, a dangling one too); Action::keep
// otherwise. The note, once applied:
// "Removed the launch agent <path>".
FileEdit removeLaunchAgent(const System& system, std::string_view home);

}  // namespace installer
