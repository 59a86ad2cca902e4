/*
 * Builds the edits that write or remove the two gateway variables under ~/.config/environment.d;
 * carrying them out is left to the caller. The write edit starts as one that changes nothing and
 * becomes a rewrite only once each check has passed, so an early return is harmless to the plan.
 */
#include "environment_d.hpp"

#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"

namespace installer {

std::string environmentDPath(std::string_view home) {
  return joinPath({home, ".config", "environment.d", kEnvironmentDFile});
}

bool dirExists(const System& system, const std::string& path) {
  return system.kind(path) == FileKind::directory;
}

bool hasEnvironmentD(const System& system, const std::string& etcEnvironment,
                     std::string_view home) {
  return system.kind(etcEnvironment) != FileKind::missing ||
         dirExists(system, joinPath({home, ".config"}));
}

FileEdit writeEnvironmentD(System& system, std::string_view home, std::string_view baseURL,
                           std::string_view key) {
  FileEdit edit;
  edit.action = FileEdit::Action::keep;
  edit.required = Required::no;
  if (!hasEnvironmentD(system, "/etc/environment", home)) return edit;
  edit.path = environmentDPath(home);
  edit.folder = dirName(edit.path);
  if (folderBlocked(system, edit.folder)) return edit;
  auto current = system.readFile(edit.path);
  // ENOENT only means that there is no file yet, and the edit goes on without old text. After
  // another error, such as EACCES, the edit stays at keep, so contents that could not be read are
  // not replaced.
  if (!current.ok() && current.error->code != ENOENT) return edit;
  if (current.ok()) edit.old = current.value;
  edit.action = FileEdit::Action::rewrite;
  edit.text.add(std::string(kBaseURLVar) + "=" + std::string(baseURL) + "\n" +
                std::string(kAPIKeyVar) + "=" + std::string(key) + "\n");
  keepPrivate(system, edit);
  return edit;
}

FileEdit removeEnvironmentD(std::string_view home) {
  FileEdit edit;
  edit.path = environmentDPath(home);
  edit.action = FileEdit::Action::remove;
  edit.required = Required::no;
  return edit;
}

}  // namespace installer
