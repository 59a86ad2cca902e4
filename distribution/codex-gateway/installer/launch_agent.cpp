#include "launch_agent.hpp"

#include "constants.hpp"
#include "paths.hpp"

namespace installer {

std::string launchAgentPath(std::string_view home) {
  return joinPath({home, "Library", "LaunchAgents", std::string(kLaunchAgentLabel) + ".plist"});
}

FileEdit removeLaunchAgent(const System& system, std::string_view home) {
  FileEdit edit;
  edit.path = launchAgentPath(home);
  FileKind kind = system.entryKind(edit.path);
  edit.action = kind == FileKind::missing || kind == FileKind::directory ? FileEdit::Action::keep
                                                                         : FileEdit::Action::remove;
  if (edit.action == FileEdit::Action::remove)
    edit.notes.push_back("Removed the launch agent " + edit.path);
  return edit;
}

}  // namespace installer
