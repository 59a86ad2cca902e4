// A run's changes to the files, worked out and checked before anything is
// written, then applied together: all of them, or none.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "new_text.hpp"
#include "system.hpp"

namespace installer {

enum class Required { yes, no };

// A run that shows what it would write (-dry-run), and writes nothing.
enum class DryRun { no, yes };

constexpr FileMode kFileMode = 0600;
constexpr FileMode kFolderMode = 0755;

// The modes of what an edit creates: with the process's file-creation mask
// applied, as for a user's files, or exactly as given, as for the machine's
// own files, which every user must read whatever the mask of the run.
enum class Umask { applies, ignored };

// A name beside a file that a run could not remove (tried twice), and why.
struct LeftBehind {
  std::string path;
  int error = 0;
};

struct FileEdit {
  enum class Action { keep, rewrite, append, remove };

  std::string path;
  Action action = Action::rewrite;
  // What the file holds now; null when it does not exist, or (for an
  // append) when it could not be read. The text's pieces may point into it.
  Bytes old;
  // rewrite: the whole new text; append: what goes at the end.
  NewText text;
  // A folder made first, with its missing parents.
  std::string folder;
  // Required::no: a failure is passed over, and the file keeps its old bytes.
  Required required = Required::yes;
  // The mode of the file when the edit creates it; its folders get
  // kFolderMode.
  FileMode fileMode = kFileMode;
  Umask umask = Umask::applies;
  // Action::remove of a symbolic link: the link goes, or, for a file of
  // ours written through one (the key file), the file it leads to, the link
  // kept. The path stays the one the run named, for the checks of where it
  // leads.
  enum class Removes { entry, target };
  Removes removes = Removes::entry;
  // Set: the file has this mode after the edit, whether it was made or was
  // there before (a file that is all ours and holds the key).
  std::optional<FileMode> resetMode;
  // The mode of the file before the edit, where resetMode is set and the
  // file exists: a mode that differs is a change even with the same bytes.
  std::optional<FileMode> oldMode;
  // What the run says about the edit once it is applied.
  std::vector<std::string> notes;
  // What stands at the path is no file (a folder, a FIFO, a socket, a
  // device): the edit keeps it as it is, and an uninstall says so.
  bool leftAlone = false;
  // Set by applyPlan when an edit that is not required could not be applied.
  bool failed = false;
  // Set by applyPlan when resetMode is in place: a file that holds the key
  // is made private even where its new bytes cannot be written.
  bool modeApplied = false;
  // Set by applyPlan when the old file's second name outlived a run that
  // succeeded: it could not be removed, twice.
  std::optional<LeftBehind> secondNameLeft;
  // Set by applyPlan when a removal that is not required failed: the file
  // is still there, with whatever key it held.
  std::optional<LeftBehind> notRemoved;

  // An edit whose file keeps every byte and its mode.
  bool changesNothing() const;
  // The edit sets another mode on a file that exists.
  bool changesMode() const { return resetMode && oldMode && *resetMode != *oldMode; }
};

// What a run found of the paths it may write, under its lock and before it
// planned: where each leads, whether root may follow it there, and what
// stands at the names beside it once what a killed run left there is gone.
struct PathsLooked {
  std::map<std::string, MaybeError> refusals;  // by the path as the run names it
  std::map<std::string, std::string> targets;
  std::map<std::string, FileKind> sideNames;  // by the side name
};

// Applies the edits in order, SIGTERM, SIGINT and SIGHUP held until it is
// done, the required ones first. When a required one fails, what the others
// already changed is put back (bytes and modes, files and folders created
// removed, appends cut back) and its error is returned. A file that changed
// since it was read is never written over: the run fails whole. Once all
// are applied, a second name of an old file that cannot be removed is no
// failure here: the edit says so (secondNameLeft). Where each path leads is
// looked up once, before the first write, after what a killed run left
// beside the files is removed.
[[nodiscard]] MaybeError applyPlan(System& system, std::vector<FileEdit>& edits);
// The same where the run removed that already under the same lock, and
// found what `looked` holds: none of it is looked up again.
[[nodiscard]] MaybeError applyPlan(System& system, std::vector<FileEdit>& edits,
                                   const PathsLooked& looked);

// Why the edits must not be made at all, seen before any of them: a path
// that leads through a link another user planted where root must not follow,
// or something other than a file where an edit would give a file a second
// name (a folder, a link, a FIFO).
[[nodiscard]] MaybeError refusedPaths(const System& system, const std::vector<FileEdit>& edits);

// What a killed run left beside these files (the files themselves are whole
// either way): removed before a run plans, so that a side file holding a
// key does not outlive the run that made it.
struct SideFilesRemoved {
  std::vector<LeftBehind> left;  // those that could not be removed
  PathsLooked looked;
};
SideFilesRemoved removeSideFiles(System& system, const std::vector<std::string>& paths);

// "Made … private" (System::madePrivateNote) for each edit whose mode it
// changed, one a line.
std::string madePrivateLines(const System& system, const std::vector<FileEdit>& edits);

// A file that holds the tenant key keeps no permission of group or others:
// the edit takes them away from one that exists.
void keepPrivate(const System& system, FileEdit& edit);

// The mode in four octal digits, as chmod takes it: "0600".
std::string octalMode(FileMode mode);

// Two runs on the same files must not interleave. The lock is on the folder
// that holds them, so that it leaves nothing behind; a folder that does not
// exist yet is locked through the nearest one above it that does. A run
// that waits says so, naming `shownAs`, and gives up in the end.
[[nodiscard]] Result<std::unique_ptr<Lock>> lockFolder(System& system, const std::string& dir,
                                                       const std::string& shownAs);

// The error that making `folder` with its parents would meet, seen before
// anything is made: a component in the way that is not a folder.
MaybeError folderBlocked(const System& system, const std::string& folder);

// Whether a store's path, links followed, holds something other than a
// regular file: a folder, a FIFO, a socket, a device. Such a thing is the
// user's, and is never renamed, removed or written.
bool holdsNoFile(const System& system, const std::string& path);
// Why an install cannot have such a store: a folder is the open's error,
// anything else is named; nothing where the path holds a file or none.
MaybeError noFileRefusal(const System& system, const std::string& path);
// An uninstall's edit of such a store: kept, with its line.
FileEdit leftAlone(const std::string& path);
// "<path> is not a file: left alone"
std::string leftAloneLine(const std::string& path);

}  // namespace installer
