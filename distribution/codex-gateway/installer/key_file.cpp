#include "key_file.hpp"

#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace installer {

std::string keyFilePath(std::string_view configPath) {
  return joinPath({dirName(configPath), kKeyFileName});
}

std::string_view keyIn(std::string_view text) { return trim(text.substr(0, text.find('\n'))); }

Result<FileEdit> writeKeyFile(System& system, const std::string& path, std::string_view key) {
  FileEdit edit;
  edit.path = path;
  edit.folder = dirName(path);
  if (auto err = folderBlocked(system, edit.folder)) return {{}, err};
  auto old = readIfExists(system, path);
  if (!old.ok()) return {{}, old.error};
  edit.old = old.value;
  edit.text.add(std::string(key) + "\n");
  keepPrivate(system, edit);
  return {std::move(edit), std::nullopt};
}

FileEdit removeKeyFile(const System& system, const std::string& path) {
  FileEdit edit;
  edit.path = path;
  // The file that holds the key, where a link leads: the link stays, as
  // for every file written through one.
  edit.removes = FileEdit::Removes::target;
  edit.action = system.entryKind(system.linkTarget(path)) == FileKind::missing
                    ? FileEdit::Action::keep
                    : FileEdit::Action::remove;
  return edit;
}

}  // namespace installer
