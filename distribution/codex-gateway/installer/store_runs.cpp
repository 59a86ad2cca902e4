#include "store_runs.hpp"

#include <algorithm>

#include "constants.hpp"
#include "key_file.hpp"
#include "text.hpp"

namespace installer {

std::string oldKeyOf(const FileEdit& keyEdit) {
  return keyEdit.old != nullptr ? std::string(keyIn(keyEdit.old->view())) : "";
}

std::string readRemovedKey(System& system, FileEdit& removal) {
  if (removal.action != FileEdit::Action::remove) return "";
  auto read = readIfExists(system, removal.path);
  if (!read.ok() || read.value == nullptr) return "";
  removal.old = read.value;
  return std::string(keyIn(read.value->view()));
}

std::string notesOf(std::span<const FileEdit> edits) {
  std::string said;
  for (const auto& edit : edits) {
    if (edit.failed) continue;
    for (const auto& note : edit.notes) said += note + "\n";
  }
  return said;
}

MaybeError keysLeftBehind(System& system, const std::vector<FileEdit>& edits,
                          const std::vector<LeftBehind>& before) {
  std::vector<LeftBehind> left;
  for (const auto& edit : edits)
    if (edit.secondNameLeft) left.push_back(*edit.secondNameLeft);
  for (const auto& stays : before) {
    bool listed = std::any_of(left.begin(), left.end(),
                              [&](const LeftBehind& one) { return one.path == stays.path; });
    if (!listed) left.push_back(stays);
  }
  std::string lines;
  for (const auto& [path, error] : left) {
    if (system.entryKind(path) != FileKind::regular) continue;
    // What cannot be read may hold one all the same.
    auto text = system.readFile(path);
    if (text.ok() && !contains(text.value->view(), kKeyPrefix)) continue;
    if (!lines.empty()) lines += "\nerror: ";
    lines += path + " still holds the tenant key and could not be removed (" + errnoText(error) +
             "); remove it by hand";
  }
  if (lines.empty()) return std::nullopt;
  return Error(lines);
}

std::string leftAloneLines(std::span<const FileEdit> edits) {
  std::string said;
  for (const auto& edit : edits)
    if (edit.leftAlone) said += leftAloneLine(edit.path) + "\n";
  return said;
}

}  // namespace installer
