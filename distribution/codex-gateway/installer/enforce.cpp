#include "enforce.hpp"

#include <vector>

#include "constants.hpp"
#include "dry_run.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "requirements_toml.hpp"

namespace installer {

MaybeError needsRoot(const System& system) {
  if (system.isRoot()) return std::nullopt;
  return Error("-enforce needs " + system.superuser() + ": it writes " +
               system.machineCodexFiles().requirements);
}

namespace {

// A folder or file of the machine's that a user owns lets that user lead
// root anywhere through a link: the entry and, for a link, what it leads
// to, must be root's.
MaybeError ownedByRoot(const System& system, const std::string& path) {
  for (auto owner : {system.ownerOfEntry(path), system.ownerOf(path)}) {
    if (!owner || owner->uid == 0) continue;
    std::string superuser = system.superuser();
    return Error(path + " is owned by " +
                 system.nameOfUser(owner->uid).value_or(std::to_string(owner->uid)) + ", not " +
                 superuser + ": give it back to " + superuser + " first");
  }
  return std::nullopt;
}

MaybeError machineFilesAreRoots(const System& system) {
  const std::string file = system.machineCodexFiles().requirements;
  if (auto err = ownedByRoot(system, dirName(file))) return err;
  if (auto err = ownedByRoot(system, file)) return err;
  // A link of root's may lead through a user's folder or link, where that
  // user chooses what the file is.
  for (const auto& hop : system.linkHops(file)) {
    if (auto err = ownedByRoot(system, dirName(hop))) return err;
    if (auto err = ownedByRoot(system, hop)) return err;
  }
  return std::nullopt;
}

std::string madeReadable(std::string_view path) {
  return "Made " + std::string(path) +
         " readable by every user: Codex runs as each user and does not start without it\n";
}

}  // namespace

MaybeError applyRequirement(System& system, std::string_view baseURL, DryRun dryRun) {
  const std::string file = system.machineCodexFiles().requirements;
  const std::string folder = dirName(file);
  if (auto err = machineFilesAreRoots(system)) return err;
  auto lock = lockFolder(system, folder, folder);
  if (!lock.ok()) return lock.error;
  auto edit = writeRequirement(system, baseURL);
  if (!edit.ok()) return edit.error;
  std::vector<FileEdit> edits;
  edits.push_back(std::move(edit.value));
  // A folder that users may not enter hides the file from them as well.
  // Opened before the file is written, closed again when that fails.
  auto folderMode = system.modeOf(folder);
  FileMode opened =
      folderMode ? system.readableByEveryone(*folderMode, FileKind::directory) : FileMode{0};
  bool opensFolder = folderMode && opened != *folderMode;
  // Before the folder is opened: a refused run changes nothing.
  if (auto err = refusedPaths(system, edits)) return err;
  if (dryRun == DryRun::yes) {
    std::string shown = planDiff(system, edits, {});
    if (opensFolder)
      shown += "--- " + folder + "\n+++ " + folder + "\n" +
               system.accessChange(folder, *folderMode, opened) + "\n";
    writeStdout(shown + std::string(kNothingWritten));
    return std::nullopt;
  }
  if (opensFolder) {
    if (auto err = system.setMode(folder, opened)) return err;
  }
  if (auto err = applyPlan(system, edits)) {
    if (opensFolder) (void)system.setMode(folder, *folderMode);
    return err;
  }
  std::string said = "Wrote the gateway provider requirement to " + file + "\n";
  if (edits[0].changesMode()) said += madeReadable(file);
  if (opensFolder) said += madeReadable(folder);
  said +=
      "Codex 0.156 or later on this machine now sends every model request through the gateway. "
      "Each user still needs their tenant key: run the installer as each user.\n";
  writeStdout(said);
  return std::nullopt;
}

MaybeError removeRequirement(System& system, DryRun dryRun) {
  if (auto err = machineFilesAreRoots(system)) return err;
  const std::string file = system.machineCodexFiles().requirements;
  const std::string folder = dirName(file);
  auto lock = lockFolder(system, folder, folder);
  if (!lock.ok()) return lock.error;
  auto removal = clearRequirement(system);
  if (!removal.ok()) return removal.error;
  if (dryRun == DryRun::yes) {
    std::vector<FileEdit> edits;
    edits.push_back(std::move(removal.value.edit));
    if (auto err = refusedPaths(system, edits)) return err;
    writeStdout(planDiff(system, edits, {}) + std::string(kNothingWritten));
    return std::nullopt;
  }
  if (!removal.value.hadBlock) {
    writeStdout("Nothing to remove: " + file + " holds no gateway provider requirement\n");
    return std::nullopt;
  }
  std::vector<FileEdit> edits;
  edits.push_back(std::move(removal.value.edit));
  if (auto err = applyPlan(system, edits)) return err;
  std::string said = "Removed the gateway provider requirement from " + file + "\n";
  for (const auto& note : edits[0].notes) said += note + "\n";
  writeStdout(said);
  return std::nullopt;
}

}  // namespace installer
