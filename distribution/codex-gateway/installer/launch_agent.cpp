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
  // A link goes, wherever it leads, unless to something that is no file: a
  // folder or a FIFO of that name is nobody's agent.
  bool none = system.entryKind(edit.path) == FileKind::missing || holdsNoFile(system, edit.path);
  edit.action = none ? FileEdit::Action::keep : FileEdit::Action::remove;
  if (edit.action == FileEdit::Action::remove)
    edit.notes.push_back("Removed the launch agent " + edit.path);
  return edit;
}

}  // namespace installer
