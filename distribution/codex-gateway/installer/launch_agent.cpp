/*
 * Works out where the launch agent lives and what it holds, and describes writing or removing it
 * as a FileEdit without touching the file here. Both edits take their path from launchAgentPath,
 * so a removal looks where the install wrote.
 */
#include "launch_agent.hpp"

#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"
#include "plist.hpp"

namespace installer {

std::string launchAgentPath(std::string_view home) {
  return joinPath({home, "Library", "LaunchAgents", std::string(kLaunchAgentLabel) + ".plist"});
}

bool wantsLaunchAgent(const System& system, std::string_view home) {
  return system.kind(joinPath({home, "Library"})) == FileKind::directory;
}

std::string launchAgentPlist(std::string_view baseURL, std::string_view key) {
  // sh -c gives the first argument after the script to $0 and the next to $1, so the order below,
  // URL and then key, must match.
  std::string script = "launchctl setenv " + std::string(kBaseURLVar) +
                       " \"$0\"; launchctl setenv " + std::string(kAPIKeyVar) + " \"$1\"";
  return PlistWriter()
      .beginDict()
      .key("Label")
      .string(kLaunchAgentLabel)
      .key("ProgramArguments")
      .beginArray()
      .string("/bin/sh")
      .string("-c")
      .string(script)
      .string(baseURL)
      .string(key)
      .endArray()
      .key("RunAtLoad")
      .boolean(true)
      .endDict()
      .finish();
}

Result<FileEdit> writeLaunchAgent(System& system, std::string_view home, std::string_view baseURL,
                                  std::string_view key) {
  FileEdit edit;
  edit.path = launchAgentPath(home);
  edit.folder = dirName(edit.path);
  edit.resetMode = kFileMode;
  if (auto err = folderBlocked(system, edit.folder)) return {{}, err};
  // A missing file is the normal first install and leaves edit.old unset. Other read errors end
  // the plan; a directory in the file's place is reported as a failed open of this path.
  auto current = system.readFile(edit.path);
  if (current.ok()) {
    edit.old = current.value;
  } else if (current.error->code == EISDIR) {
    return {{}, systemError("open", edit.path, EISDIR)};
  } else if (current.error->code != ENOENT) {
    return {{}, current.error};
  }
  edit.text.add(launchAgentPlist(baseURL, key));
  return {std::move(edit), std::nullopt};
}

FileEdit removeLaunchAgent(const System& system, std::string_view home) {
  FileEdit edit;
  edit.path = launchAgentPath(home);
  // Anything found at the path counts as present, whatever its kind.
  edit.action = system.kind(edit.path) == FileKind::missing ? FileEdit::Action::keep
                                                            : FileEdit::Action::remove;
  return edit;
}

}  // namespace installer
