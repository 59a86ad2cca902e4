#include "plan.hpp"

#include <algorithm>
#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace installer {

bool FileEdit::changesNothing() const {
  if (changesMode() && action != Action::remove) return false;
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

void keepPrivate(const System& system, FileEdit& edit) {
  if (edit.action == FileEdit::Action::keep || edit.action == FileEdit::Action::remove) return;
  auto mode = edit.old != nullptr && edit.old->facts ? std::optional(edit.old->facts->mode)
                                                     : system.modeOf(edit.path);
  if (!mode) return;  // made with kFileMode
  FileMode wanted = edit.resetMode.value_or(*mode) & ~FileMode{077};
  if (wanted == *mode && !edit.resetMode) return;
  edit.oldMode = *mode;
  edit.resetMode = wanted;
}

std::string octalMode(FileMode mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3)
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  return digits;
}

Result<std::unique_ptr<Lock>> lockFolder(System& system, const std::string& dir,
                                         const std::string& shownAs) {
  std::string nearest = dir;
  while (system.kind(nearest) != FileKind::directory && dirName(nearest) != nearest &&
         nearest != ".")
    nearest = dirName(nearest);
  return system.lock(nearest, shownAs);
}

MaybeError folderBlocked(const System& system, const std::string& folder) {
  for (std::string dir = folder;; dir = dirName(dir)) {
    FileKind kind = system.kind(dir);
    if (kind == FileKind::directory) return std::nullopt;
    if (kind != FileKind::missing) return systemError("mkdir", dir, ENOTDIR);
    if (dirName(dir) == dir || dir == ".") return std::nullopt;
  }
}

bool holdsNoFile(const System& system, const std::string& path) {
  FileKind kind = system.kind(path);
  return kind == FileKind::directory || kind == FileKind::other;
}

MaybeError noFileRefusal(const System& system, const std::string& path) {
  switch (system.kind(path)) {
  case FileKind::directory:
    return systemError("open", path, EISDIR);
  case FileKind::other:
    return Error(path + " is not a file; move it away and run again");
  default:
    return std::nullopt;
  }
}

FileEdit leftAlone(const std::string& path) {
  FileEdit edit;
  edit.path = path;
  edit.action = FileEdit::Action::keep;
  edit.leftAlone = true;
  return edit;
}

std::string leftAloneLine(const std::string& path) { return path + " is not a file: left alone"; }

namespace {

struct Done {
  FileEdit* edit;
  // Where the edit's path leads (linkTarget), looked up once.
  std::string target;
  // The file is written in place rather than replaced (writesInPlace).
  bool inPlace = false;
  std::vector<std::string> madeFolders;  // in the order they were made
  FileOffset appendedAt = -1;
  // Set when the file was replaced by a new one: the path replaced (a
  // link's target), and the old file's second name when there was one.
  std::string replaced;
  std::string oldName;
  // Set when a required removal moved the file to its second name: where
  // it was, and that name.
  std::string removedFrom;
  std::string removedTo;
  // Set when the file kept its inode and its mode was changed: the mode it
  // had, which undo gives back.
  std::optional<FileMode> modeBefore;
};

// The names beside a file that a replacement uses: the new file while it is
// written, the old one until the run has succeeded.
struct SideNames {
  std::string fresh;
  std::string old;
};

SideNames sideNames(const std::string& path) {
  std::string dir = dirName(path);
  std::string name = baseName(path);
  return {joinPath({dir, "." + name + std::string(kNewSuffix)}),
          joinPath({dir, "." + name + std::string(kOldSuffix)})};
}

// How many names the file the edit read has: as the read found it.
unsigned linksOf(const System& system, const FileEdit& edit, const std::string& target) {
  return edit.old != nullptr && edit.old->facts ? edit.old->facts->links : system.hardLinks(target);
}

// Whether an existing file cannot be replaced and keep its identity: it has
// more than one name, or the user may not write it, which a replacement
// behind their back would hide (written in place, it fails as it should).
bool writesInPlace(const System& system, const FileEdit& edit, const std::string& target) {
  return edit.old != nullptr && (linksOf(system, edit, target) > 1 || !system.canWrite(target));
}

Error changedError(const FileEdit& edit) {
  Error error(edit.path + " changed while the installer ran; run it again");
  error.refused = true;
  return error;
}

// Whether the path still names the file the edit read (or still names none,
// for a file it makes): an editor's save in between must not be lost.
MaybeError unchangedSinceRead(const System& system, const FileEdit& edit) {
  auto now = system.stampOf(edit.path);
  bool same = edit.old == nullptr ? !now && system.kind(edit.path) == FileKind::missing
                                  : !edit.old->stamp || (now && *now == *edit.old->stamp);
  if (same) return std::nullopt;
  return changedError(edit);
}

// The mode a file made by the edit gets before its first byte, when it is
// not simply `fileMode` less the file-creation mask (or the old file's).
std::optional<FileMode> exactModeOf(const FileEdit& edit) {
  if (edit.resetMode) return edit.resetMode;
  if (edit.old == nullptr && edit.umask == Umask::ignored) return edit.fileMode;
  return std::nullopt;
}

enum class Replaced { yes, inPlace };

// A kill at any instant must leave the file old or new, never torn: the new
// bytes go into a new file beside it, flushed, which is then renamed over it,
// the old file keeping a second name so that undo can put it back whole.
// Replaced::inPlace when that cannot keep the file's identity (more than one
// name, or a folder that takes no new file or link): then it is written in
// place.
Result<Replaced> replaceWhole(System& system, Done& done, const NewText& text) {
  const FileEdit& edit = *done.edit;
  const std::string& target = done.target;
  bool existed = edit.old != nullptr;
  if (done.inPlace) return {Replaced::inPlace, std::nullopt};
  SideNames names = sideNames(target);
  if (system.writeNew(names.fresh, text, edit.old, edit.fileMode,
                      existed ? std::optional(target) : std::nullopt, exactModeOf(edit))) {
    (void)system.removeFile(names.fresh);
    return {Replaced::inPlace, std::nullopt};
  }
  if (existed && system.link(target, names.old)) {
    (void)system.removeFile(names.fresh);
    return {Replaced::inPlace, std::nullopt};
  }
  auto dropSideNames = [&] {
    (void)system.removeFile(names.fresh);
    if (existed) (void)system.removeFile(names.old);
  };
  if (auto err = unchangedSinceRead(system, edit)) {
    dropSideNames();
    return {Replaced::yes, err};
  }
  if (system.rename(names.fresh, target)) {
    dropSideNames();
    return {Replaced::inPlace, std::nullopt};
  }
  done.replaced = target;
  if (existed) done.oldName = names.old;
  return {Replaced::yes, std::nullopt};
}

void removeFolders(System& system, const std::vector<std::string>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)system.removeDir(*it);
}

MaybeError makeFolders(System& system, const std::string& folder, Umask umask,
                       std::vector<std::string>& made) {
  // folderBlocked's walk, which also finds what is missing.
  std::vector<std::string> missing;
  for (std::string dir = folder;; dir = dirName(dir)) {
    FileKind kind = system.kind(dir);
    if (kind == FileKind::directory) break;
    if (kind != FileKind::missing) return systemError("mkdir", dir, ENOTDIR);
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
    if (umask == Umask::ignored) {
      if (auto err = system.setMode(*it, kFolderMode)) return err;
    }
  }
  return std::nullopt;
}

// An existing file written in place gets its final mode first, before a
// byte of the key reaches it; undo gives the old mode back.
MaybeError modeFirst(System& system, Done& done) {
  FileEdit& edit = *done.edit;
  if (!edit.changesMode()) return std::nullopt;
  if (auto err = system.setMode(done.target, *edit.resetMode))
    return systemError("chmod", edit.path, err->code);
  done.modeBefore = edit.oldMode;
  edit.modeApplied = true;
  return std::nullopt;
}

void undo(System& system, const Done& done);

MaybeError applyOne(System& system, Done& done) {
  FileEdit& edit = *done.edit;
  if (!edit.folder.empty()) {
    if (auto err = makeFolders(system, edit.folder, edit.umask, done.madeFolders)) {
      removeFolders(system, done.madeFolders);
      return err;
    }
    // A link may lead into a folder that was not there.
    if (!done.madeFolders.empty()) done.target = system.linkTarget(edit.path);
  }
  MaybeError err;
  // Before a write in place: the file is still the one read, and has its
  // final mode.
  auto inPlace = [&]() -> MaybeError {
    if (auto changed = unchangedSinceRead(system, edit)) return changed;
    return modeFirst(system, done);
  };
  switch (edit.action) {
  case FileEdit::Action::keep:
    break;
  case FileEdit::Action::rewrite: {
    auto replaced = replaceWhole(system, done, edit.text);
    if (replaced.error || replaced.value == Replaced::yes) {
      err = replaced.error;
      if (!err) edit.modeApplied = edit.resetMode.has_value();
      break;
    }
    // Written over in place, the file must no longer show through the old
    // text that the new one and undo are made of.
    if (edit.old && !edit.old->holdPrivately()) {
      err = changedError(edit);
      break;
    }
    if ((err = inPlace())) break;
    err = system.rewrite(edit.path, edit.text,
                         edit.old ? std::optional(edit.old->view()) : std::nullopt, edit.fileMode);
    if (!err && !edit.old && edit.umask == Umask::ignored) {
      // A mode the file must have that cannot be set: the file as it was.
      err = system.setMode(done.target, edit.fileMode);
      if (err) undo(system, done);
    }
    break;
  }
  case FileEdit::Action::append: {
    // The file with the block at its end is written whole too: the kernel
    // can stop an append part-way for a kill.
    NewText whole;
    if (edit.old != nullptr) whole.keep(edit.old->view());
    for (auto piece : edit.text.pieces()) whole.keep(piece);
    auto replaced = replaceWhole(system, done, whole);
    if (replaced.error || replaced.value == Replaced::yes) {
      err = replaced.error;
      if (!err) edit.modeApplied = edit.resetMode.has_value();
      break;
    }
    // A mode that cannot be set first: nothing is appended.
    if ((err = inPlace())) break;
    std::string tail = edit.text.str();
    auto appended = system.append(edit.path, tail, edit.fileMode);
    if (appended.ok()) done.appendedAt = appended.value;
    err = appended.error;
    break;
  }
  case FileEdit::Action::remove: {
    std::string gone = edit.removes == FileEdit::Removes::target ? done.target : edit.path;
    if (edit.required == Required::yes) {
      // Moved to its second name until the run has succeeded, so that undo
      // can put it back.
      std::string old = sideNames(gone).old;
      err = system.rename(gone, old);
      if (!err) {
        done.removedFrom = gone;
        done.removedTo = old;
      }
      if (err && err->code != ENOENT) err = systemError("remove", edit.path, err->code);
    } else {
      err = system.removeFile(gone);
    }
    if (err && err->code == ENOENT) err.reset();
    break;
  }
  }
  if (err) {
    // What the failed edit itself changed: its mode, and the folders it made.
    if (done.modeBefore && edit.required == Required::yes) {
      (void)system.setMode(done.target, *done.modeBefore);
      edit.modeApplied = false;
    }
    removeFolders(system, done.madeFolders);
  }
  return err;
}

// Puts back what an applied edit changed.
void undo(System& system, const Done& done) {
  const FileEdit& edit = *done.edit;
  if (!done.replaced.empty()) {
    // The very file the run found, inode and all.
    if (done.oldName.empty())
      (void)system.removeFile(done.replaced);
    else
      (void)system.rename(done.oldName, done.replaced);
    removeFolders(system, done.madeFolders);
    return;
  }
  switch (edit.action) {
  case FileEdit::Action::keep:
    break;
  case FileEdit::Action::rewrite:
    if (edit.old == nullptr) {
      // Made at the end of a link to nothing: the link stays.
      (void)system.removeFile(done.target);
    } else {
      NewText before;
      before.keep(edit.old->view());
      std::string now = edit.text.str();
      (void)system.rewrite(edit.path, before, now, kFileMode);
    }
    break;
  case FileEdit::Action::append:
    if (done.appendedAt >= 0) (void)system.truncate(edit.path, done.appendedAt);
    break;
  case FileEdit::Action::remove:
    // Those that are not required come last, and their failures are passed
    // over.
    if (!done.removedTo.empty()) (void)system.rename(done.removedTo, done.removedFrom);
    break;
  }
  if (done.modeBefore) (void)system.setMode(done.target, *done.modeBefore);
  removeFolders(system, done.madeFolders);
}

}  // namespace

namespace {

// When an edit is applied: the required ones first, then those whose
// failure is passed over.
enum class Pass { required, optional };

Pass passOf(const FileEdit& edit) {
  return edit.required == Required::no ? Pass::optional : Pass::required;
}

// Each folder that a rename of the run went into, once, after the last of
// them: four files in the home folder cost one flush of it, not four.
void flushFolders(System& system, const std::vector<Done>& done) {
  std::vector<std::string> folders;
  for (const auto& step : done) {
    for (const std::string* renamed : {&step.replaced, &step.removedTo}) {
      if (renamed->empty()) continue;
      std::string dir = dirName(*renamed);
      if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    }
  }
  for (const auto& dir : folders) system.flushFolder(dir);
}

}  // namespace

namespace {

// The names beside the file that applying the edit takes, as applyOne
// chooses them; `target` is where the edit's path leads.
std::vector<std::string> sideNamesTaken(const FileEdit& edit, const std::string& target,
                                        bool inPlace) {
  switch (edit.action) {
  case FileEdit::Action::keep:
    return {};
  case FileEdit::Action::rewrite:
  case FileEdit::Action::append: {
    if (inPlace) return {};
    SideNames names = sideNames(target);
    if (edit.old == nullptr) return {names.fresh};
    return {names.fresh, names.old};
  }
  case FileEdit::Action::remove:
    if (edit.required == Required::no) return {};
    return {sideNames(edit.removes == FileEdit::Removes::target ? target : edit.path).old};
  }
  return {};
}

// What planning found at a path, or nothing where it did not look.
template <typename Value>
const Value* foundBefore(const PathsLooked* looked,
                         const std::map<std::string, Value> PathsLooked::*found,
                         const std::string& path) {
  if (looked == nullptr) return nullptr;
  auto known = (looked->*found).find(path);
  return known == (looked->*found).end() ? nullptr : &known->second;
}

// A side name is only ever a file a run made and the next one removes:
// anything else there is not ours to move, and a write would stop half-way
// on it.
MaybeError sideNameRefusal(const System& system, const std::string& name,
                           const PathsLooked* looked) {
  const FileKind* known = foundBefore(looked, &PathsLooked::sideNames, name);
  FileKind kind = known != nullptr ? *known : system.entryKind(name);
  if (kind == FileKind::missing || kind == FileKind::regular) return std::nullopt;
  // An earlier version's uninstall moved a folder of the user's from where
  // the key file goes to its second name, and nothing gave it back.
  if (kind == FileKind::directory &&
      baseName(name) == "." + std::string(kKeyFileName) + std::string(kOldSuffix))
    return Error(name +
                 " is a folder an earlier uninstall moved there: move it back by hand, "
                 "then run again");
  return Error(name + " is not a file; move it away and run again");
}

}  // namespace

MaybeError refusedPaths(const System& system, const std::vector<FileEdit>& edits) {
  std::vector<std::string> paths;
  for (const auto& edit : edits)
    if (!edit.path.empty() && !edit.changesNothing()) paths.push_back(edit.path);
  for (auto& refusal : system.refusedLinks(paths))
    if (refusal) return refusal;
  for (const auto& edit : edits) {
    if (edit.path.empty() || edit.changesNothing()) continue;
    std::string target = system.linkTarget(edit.path);
    for (const auto& name : sideNamesTaken(edit, target, writesInPlace(system, edit, target)))
      if (auto err = sideNameRefusal(system, name, nullptr)) return err;
  }
  return std::nullopt;
}

namespace {

// A name that must go, tried twice: what fails once may not fail again.
std::optional<LeftBehind> removeName(System& system, const std::string& name) {
  auto err = system.removeFile(name);
  if (err && err->code != ENOENT) err = system.removeFile(name);
  if (!err || err->code == ENOENT) return std::nullopt;
  return LeftBehind{name, err->code};
}

// What a killed run left beside the files that paths lead to (`targets`),
// each once, and none beside where a planted link leads: beside it is no
// place of ours either. `kinds` gets what stands at each side name after.
std::vector<LeftBehind> removeSideFilesOf(System& system, const std::vector<std::string>& targets,
                                          const std::vector<MaybeError>& refusals,
                                          std::map<std::string, FileKind>& kinds) {
  std::vector<LeftBehind> left;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    if (target.empty() || refusals[i]) continue;
    SideNames names = sideNames(target);
    if (kinds.count(names.fresh) != 0) continue;
    // Only ever files the run made: a folder of that name is not ours.
    for (const auto& name : {names.fresh, names.old}) {
      FileKind& kind = kinds[name];
      kind = system.entryKind(name);
      if (kind != FileKind::regular) continue;
      if (auto stays = removeName(system, name))
        left.push_back(*stays);
      else
        kind = FileKind::missing;
    }
  }
  return left;
}

}  // namespace

SideFilesRemoved removeSideFiles(System& system, const std::vector<std::string>& paths) {
  std::vector<std::string> named;
  for (const auto& path : paths)
    if (!path.empty() && std::find(named.begin(), named.end(), path) == named.end())
      named.push_back(path);
  SideFilesRemoved removed;
  std::vector<MaybeError> refusals = system.refusedLinks(named);
  std::vector<std::string> targets;
  for (size_t i = 0; i < named.size(); ++i) {
    targets.push_back(refusals[i] ? "" : system.linkTarget(named[i]));
    removed.looked.refusals[named[i]] = refusals[i];
    if (!refusals[i]) removed.looked.targets[named[i]] = targets.back();
  }
  removed.left = removeSideFilesOf(system, targets, refusals, removed.looked.sideNames);
  return removed;
}

std::string madePrivateLines(const System& system, const std::vector<FileEdit>& edits) {
  std::string lines;
  for (const auto& edit : edits)
    if (edit.modeApplied && edit.changesMode())
      lines += system.madePrivateNote(edit.path, *edit.resetMode) + "\n";
  return lines;
}

namespace {

MaybeError applyPlanOf(System& system, std::vector<FileEdit>& edits, const PathsLooked* looked) {
  // Each path's refusal and where it leads, looked up once: the refusals
  // of the edits that change something first (refusedPaths), then the side
  // files beside each path, where they are still to be removed.
  std::vector<bool> unchanged;
  std::vector<std::string> paths;
  for (const auto& edit : edits) {
    unchanged.push_back(edit.changesNothing());
    bool looks = !edit.path.empty() && (!unchanged.back() || looked == nullptr);
    paths.push_back(looks ? edit.path : "");
  }
  // What planning found is not looked up again.
  std::vector<std::string> unknown;
  for (const auto& path : paths)
    unknown.push_back(foundBefore(looked, &PathsLooked::refusals, path) ? "" : path);
  std::vector<MaybeError> refusals = system.refusedLinks(unknown);
  for (size_t i = 0; i < edits.size(); ++i) {
    if (const MaybeError* known = foundBefore(looked, &PathsLooked::refusals, paths[i]))
      refusals[i] = *known;
    if (!paths[i].empty() && !unchanged[i] && refusals[i]) return refusals[i];
  }
  std::vector<std::string> targets;
  for (size_t i = 0; i < edits.size(); ++i) {
    const std::string* known = foundBefore(looked, &PathsLooked::targets, paths[i]);
    if (paths[i].empty() || refusals[i])
      targets.emplace_back();
    else
      targets.push_back(known != nullptr ? *known : system.linkTarget(paths[i]));
  }
  std::vector<bool> inPlace;
  for (size_t i = 0; i < edits.size(); ++i) {
    bool writes = !paths[i].empty() && !unchanged[i] && edits[i].action != FileEdit::Action::keep &&
                  edits[i].action != FileEdit::Action::remove;
    inPlace.push_back(writes && writesInPlace(system, edits[i], targets[i]));
    if (paths[i].empty() || unchanged[i]) continue;
    for (const auto& name : sideNamesTaken(edits[i], targets[i], inPlace[i]))
      if (auto err = sideNameRefusal(system, name, looked)) return err;
  }
  // A fleet tool's timeout sends TERM before KILL: it waits until every
  // write is done or undone. Told apart before the first write (unchanged):
  // once a file has been changed, the old bytes are looked at only through
  // the files they came from.
  HeldSignals held;
  // What stays is the caller's to judge: it looked before it planned.
  if (looked == nullptr) {
    std::map<std::string, FileKind> kinds;
    (void)removeSideFilesOf(system, targets, refusals, kinds);
  }
  std::vector<Done> done;
  bool madeFolders = false;
  for (Pass pass : {Pass::required, Pass::optional}) {
    for (size_t i = 0; i < edits.size(); ++i) {
      FileEdit& edit = edits[i];
      if (passOf(edit) != pass || unchanged[i]) continue;
      Done step{&edit, targets[i], inPlace[i], {}, -1, {}, {}, {}, {}, {}};
      // A link may lead into a folder an edit before made.
      if (madeFolders) step.target = system.linkTarget(edit.path);
      auto err = applyOne(system, step);
      madeFolders = madeFolders || !step.madeFolders.empty();
      if (err) {
        // A file that changed under the run stops it, whoever's it is.
        if (pass == Pass::optional && !err->refused) {
          edit.failed = true;
          if (edit.action == FileEdit::Action::remove) edit.notRemoved = {edit.path, err->code};
          continue;
        }
        for (auto it = done.rbegin(); it != done.rend(); ++it) undo(system, *it);
        flushFolders(system, done);
        return err;
      }
      done.push_back(std::move(step));
    }
  }
  // Durable before the run says it is done, and before the old files lose
  // their second names.
  flushFolders(system, done);
  for (const auto& step : done) {
    for (const std::string* name : {&step.oldName, &step.removedTo}) {
      if (name->empty()) continue;
      if (auto stays = removeName(system, *name)) step.edit->secondNameLeft = *stays;
    }
  }
  return std::nullopt;
}

}  // namespace

MaybeError applyPlan(System& system, std::vector<FileEdit>& edits) {
  return applyPlanOf(system, edits, nullptr);
}

MaybeError applyPlan(System& system, std::vector<FileEdit>& edits, const PathsLooked& looked) {
  return applyPlanOf(system, edits, &looked);
}

}  // namespace installer
