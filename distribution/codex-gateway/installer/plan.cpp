#include "plan.hpp"

#include <cerrno>

#include "paths.hpp"

namespace installer {

bool FileEdit::changesNothing() const {
  switch (action) {
  case Action::keep:
    return true;
  case Action::append:
    return text.empty();
  case Action::remove:
    return false;
  case Action::rewrite:
    break;
  }
  if (old == nullptr || old->view().size() != text.size()) return false;
  std::string_view before = old->view();
  size_t at = 0;
  for (auto piece : text.pieces()) {
    if (piece.data() != before.data() + at && piece != before.substr(at, piece.size()))
      return false;
    at += piece.size();
  }
  return true;
}

MaybeError folderBlocked(const System& system, const std::string& folder) {
  for (std::string dir = folder;; dir = dirName(dir)) {
    FileKind kind = system.kind(dir);
    if (kind == FileKind::directory) return std::nullopt;
    if (kind != FileKind::missing) return systemError("mkdir", dir, ENOTDIR);
    if (dirName(dir) == dir || dir == ".") return std::nullopt;
  }
}

namespace {

struct Done {
  FileEdit* edit;
  std::vector<std::string> madeFolders;  // in the order they were made
  off_t appendedAt = -1;
};

void removeFolders(System& system, const std::vector<std::string>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)system.removeDir(*it);
}

MaybeError makeFolders(System& system, const std::string& folder, std::vector<std::string>& made) {
  if (auto err = folderBlocked(system, folder)) return err;
  std::vector<std::string> missing;
  for (std::string dir = folder; system.kind(dir) == FileKind::missing; dir = dirName(dir)) {
    missing.push_back(dir);
    if (dirName(dir) == dir || dir == ".") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto err = system.makeDir(*it, kFolderMode)) {
      // Someone else may have made it in between; a folder is all we need.
      if (err->code == EEXIST && system.kind(*it) == FileKind::directory) continue;
      return err;
    }
    made.push_back(*it);
  }
  return std::nullopt;
}

MaybeError applyOne(System& system, Done& done) {
  FileEdit& edit = *done.edit;
  if (!edit.folder.empty()) {
    if (auto err = makeFolders(system, edit.folder, done.madeFolders)) return err;
  }
  MaybeError err;
  switch (edit.action) {
  case FileEdit::Action::keep:
    break;
  case FileEdit::Action::rewrite:
    err = system.rewrite(edit.path, edit.text,
                         edit.old ? std::optional(edit.old->view()) : std::nullopt, kFileMode);
    break;
  case FileEdit::Action::append: {
    done.appendedAt = edit.old ? static_cast<off_t>(edit.old->view().size()) : -1;
    std::string tail = edit.text.str();
    err = system.append(edit.path, tail, kFileMode);
    break;
  }
  case FileEdit::Action::remove:
    err = system.removeFile(edit.path);
    if (err && err->code == ENOENT) err.reset();
    break;
  }
  if (err) removeFolders(system, done.madeFolders);
  return err;
}

// Puts back what an applied edit changed.
void undo(System& system, const Done& done) {
  const FileEdit& edit = *done.edit;
  switch (edit.action) {
  case FileEdit::Action::keep:
    break;
  case FileEdit::Action::rewrite:
    if (edit.old == nullptr) {
      // Made at the end of a link to nothing: the link stays.
      (void)system.removeFile(system.linkTarget(edit.path));
    } else {
      NewText before;
      before.keep(edit.old->view());
      std::string now = edit.text.str();
      (void)system.rewrite(edit.path, before, now, kFileMode);
    }
    break;
  case FileEdit::Action::append:
    // Appends to a file that could not be read come last of the required
    // edits, so they are never undone.
    if (edit.old != nullptr) (void)system.truncate(edit.path, done.appendedAt);
    break;
  case FileEdit::Action::remove:
    break;  // removals come last, and their failures are passed over
  }
  removeFolders(system, done.madeFolders);
}

}  // namespace

MaybeError applyPlan(System& system, std::vector<FileEdit>& edits) {
  std::vector<Done> done;
  for (Required pass : {Required::yes, Required::no}) {
    for (auto& edit : edits) {
      if (edit.required != pass || edit.changesNothing()) continue;
      Done step{&edit, {}, -1};
      if (auto err = applyOne(system, step)) {
        if (pass == Required::no) {
          edit.failed = true;
          continue;
        }
        for (auto it = done.rbegin(); it != done.rend(); ++it) undo(system, *it);
        return err;
      }
      done.push_back(std::move(step));
    }
  }
  return std::nullopt;
}

}  // namespace installer
