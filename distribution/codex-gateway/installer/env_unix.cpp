#include "env_unix.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "codex_home_lines.hpp"
#include "config_toml.hpp"
#include "constants.hpp"
#include "dry_run.hpp"
#include "environment_d.hpp"
#include "fish_file.hpp"
#include "git_work_tree.hpp"
#include "home_owner.hpp"
#include "key_file.hpp"
#include "launch_agent.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "shell_rc.hpp"
#include "startup_files.hpp"
#include "store_runs.hpp"
#include "text.hpp"

namespace installer {

namespace {

// A block that an earlier run left in a file this run does not write (SHELL
// changed, a .zshrc appeared) would keep an old key alive.
MaybeError stripOtherStartupFiles(System& system, const StartupFiles& files,
                                  std::vector<FileEdit>& edits) {
  for (const auto& path : files.candidates) {
    if (std::find(files.written.begin(), files.written.end(), path) != files.written.end())
      continue;
    if (auto err = noFileRefusal(system, path)) return err;
    auto stripped = stripBlock(system, path);
    if (!stripped.ok()) return stripped.error;
    edits.push_back(std::move(stripped.value));
  }
  return std::nullopt;
}

// Every file a run may write, from the files chosen for it.
std::vector<std::string> storePaths(std::string_view home, const std::string& config,
                                    const StartupFiles& files) {
  std::vector<std::string> paths = files.candidates;
  paths.insert(paths.end(), files.written.begin(), files.written.end());
  paths.push_back(config);
  paths.push_back(keyFilePath(config));
  paths.push_back(files.fishFile);
  paths.push_back(environmentDPath(home));
  paths.push_back(launchAgentPath(home));
  return paths;
}

// Under the lock, before anything is read for the plan: the home as the
// stores name it, its startup files chosen, and what a killed run left
// beside the files gone.
struct Planning {
  std::unique_ptr<Lock> lock;
  std::string config;  // config.toml
  StartupFiles files;
  // What a run before left beside the files and this one could not remove,
  // and what it found of the files' paths: applyPlan takes it as found.
  SideFilesRemoved sideFiles;
};

Result<Planning> startPlanning(System& system, const std::string& home, DryRun dryRun) {
  auto config = codexConfigPath(system);
  if (!config.ok()) return {{}, config.error};
  auto lock = lockFolder(system, cleanPath(home), home);
  if (!lock.ok()) return {{}, lock.error};
  Planning planning{std::move(lock.value), config.value, startupFiles(system, home), {}};
  auto paths = storePaths(home, planning.config, planning.files);
  if (auto err = foreignStoreFoldersForRoot(system, paths)) return {{}, err};
  if (dryRun == DryRun::no) planning.sideFiles = removeSideFiles(system, paths);
  return {std::move(planning), std::nullopt};
}

// What a dry run shows in place of the writes: the refusal a real run
// would meet first, or every change, what the run would say of it, and
// the line that nothing was written.
MaybeError showPlan(System& system, const std::vector<FileEdit>& edits,
                    std::vector<std::string> keys, const std::string& notes = "") {
  if (auto err = refusedPaths(system, edits)) return err;
  writeStdout(planDiff(system, edits, std::move(keys)) + notes + std::string(kNothingWritten));
  return std::nullopt;
}

// The files as the run leaves them: each one it has an edit of as the edit
// leaves it, from what the plan holds (no file is read twice), numbered as
// it will stand; the others (fish's own files) read.
TextAt textAfter(System& system, const std::vector<FileEdit>& edits) {
  return [&system, &edits](const std::string& path) -> std::optional<FileText> {
    auto edit = std::find_if(edits.begin(), edits.end(),
                             [&](const FileEdit& each) { return each.path == path; });
    // A removal that failed leaves the file the plan did not read.
    if (edit == edits.end() || (edit->failed && edit->action == FileEdit::Action::remove)) {
      auto read = system.readFile(path);
      if (!read.ok()) return std::nullopt;
      FileText file{{}, read.value};
      file.text.keep(file.bytes->view());
      return file;
    }
    if (edit->leftAlone) return std::nullopt;
    FileText file{{}, edit->old};
    FileEdit::Action action = edit->failed ? FileEdit::Action::keep : edit->action;
    if (action == FileEdit::Action::remove || (action == FileEdit::Action::keep && !edit->old))
      return std::nullopt;
    if (action != FileEdit::Action::rewrite && edit->old) file.text.keep(edit->old->view());
    if (action != FileEdit::Action::keep)
      for (auto piece : edit->text.pieces()) file.text.keep(piece);
    return file;
  };
}

// A shell of the user's that exports another CODEX_HOME starts a Codex that
// never reads what the install wrote. The folder comes from the user's
// file, and root installing with -user prints it on its own terminal.
std::string codexHomeNotes(System& system, const Planning& planning, const std::string& home,
                           const std::vector<FileEdit>& edits) {
  std::string said;
  for (const auto& setting : codexHomeElsewhere(system, planning.files, home,
                                                dirName(planning.config), textAfter(system, edits)))
    said += withControlsEscaped(codexHomeNote(setting)) + "\n";
  return said;
}

// What stands at a store's path and is not a file: an install fails
// rather than move it, an uninstall leaves it and names it.
enum class NotAFile { refused, leftAlone };

// What an install put in the startup files, fish's file and the
// environment.d file, taken out as an uninstall takes it: each startup file
// gets back the exports install disabled, and comes back as it was.
MaybeError takeOutExports(System& system, std::string_view home, const StartupFiles& files,
                          NotAFile notAFile, std::vector<FileEdit>& edits) {
  for (const auto& path : files.candidates) {
    if (holdsNoFile(system, path)) {
      if (notAFile == NotAFile::refused) return noFileRefusal(system, path);
      edits.push_back(leftAlone(path));
      continue;
    }
    auto exports = stripExports(system, path);
    if (!exports.ok()) return exports.error;
    edits.push_back(std::move(exports.value));
  }
  // An install passes over what is not a file at these two, as it does
  // where it writes neither.
  bool named = notAFile == NotAFile::leftAlone;
  const std::string& fish = files.fishFile;
  edits.push_back(named && holdsNoFile(system, fish) ? leftAlone(fish)
                                                     : removeFishFile(system, fish));
  const std::string environmentD = environmentDPath(home);
  if (!holdsNoFile(system, environmentD))
    edits.push_back(removeEnvironmentD(home));
  else if (named)
    edits.push_back(leftAlone(environmentD));
  return std::nullopt;
}

// The edits among [first, last) that take something of ours out of a file
// that is there, to be named once they are applied.
std::vector<size_t> takingOut(const System& system, const std::vector<FileEdit>& edits,
                              size_t first, size_t last) {
  std::vector<size_t> taking;
  for (size_t i = first; i < last; ++i) {
    const FileEdit& edit = edits[i];
    bool there = edit.action == FileEdit::Action::remove
                     ? system.entryKind(edit.path) != FileKind::missing
                     : !edit.changesNothing();
    if (there) taking.push_back(i);
  }
  return taking;
}

std::string tookOutLines(const std::vector<FileEdit>& edits, const std::vector<size_t>& taking) {
  std::string lines;
  for (size_t i : taking)
    if (!edits[i].failed) lines += "Took the gateway exports out of " + edits[i].path + "\n";
  return lines;
}

// A file of the plan that takes the key.
struct KeyEdit {
  size_t edit;
  CodexOnlyAvoids avoids;
};

// The Notes for the files that hold the key in a git work tree, in the
// order of the writes.
std::string gitNotesOf(const System& system, const std::vector<FileEdit>& edits,
                       const std::vector<KeyEdit>& holders) {
  std::vector<KeyHolder> holding;
  for (const auto& holder : holders)
    if (!edits[holder.edit].failed) holding.push_back({edits[holder.edit].path, holder.avoids});
  return gitNotes(system, holding);
}

}  // namespace

MaybeError applyEnv(System& system, std::string_view baseURL, std::string_view key, DryRun dryRun,
                    CodexOnly codexOnly) {
  if (dryRun == DryRun::no && codexOnly == CodexOnly::no) setProcessSettings(system, baseURL, key);

  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value, dryRun);
  if (!planning.ok()) return planning.error;
  const StartupFiles& files = planning.value.files;
  const std::string keyFile = keyFilePath(planning.value.config);

  // In the order they are written: config.toml, the key file, the startup
  // files, the rest.
  // What is not a file at a store's path is the user's: the run fails
  // rather than move it.
  std::vector<FileEdit> edits;
  auto oldKey = writeCodexFiles(system, planning.value.config, keyFile, baseURL, key, edits);
  if (!oldKey.ok()) return oldKey.error;
  std::vector<KeyEdit> holders = {{edits.size() - 1, CodexOnlyAvoids::no}};
  std::vector<size_t> taking;
  if (codexOnly == CodexOnly::yes) {
    size_t first = edits.size();
    if (auto err = takeOutExports(system, home.value, files, NotAFile::refused, edits)) return err;
    taking = takingOut(system, edits, first, edits.size());
  } else {
    for (const auto& path : files.written) {
      if (auto err = noFileRefusal(system, path)) return err;
      auto exports = writeExports(system, path, baseURL, key);
      if (!exports.ok()) return exports.error;
      keepPrivate(system, exports.value);
      holders.push_back({edits.size(), CodexOnlyAvoids::yes});
      edits.push_back(std::move(exports.value));
    }
    if (auto err = stripOtherStartupFiles(system, files, edits)) return err;
    if (files.writesFish) {
      if (auto err = noFileRefusal(system, files.fishFile)) return err;
      auto fish = writeFishFile(system, files.fishFile, baseURL, key);
      if (!fish.ok()) return fish.error;
      keepPrivate(system, fish.value);
      holders.push_back({edits.size(), CodexOnlyAvoids::yes});
      edits.push_back(std::move(fish.value));
    } else {
      edits.push_back(removeFishFile(system, files.fishFile));
    }
    FileEdit environmentD = writeEnvironmentD(system, home.value, baseURL, key);
    if (environmentD.action == FileEdit::Action::rewrite)
      holders.push_back({edits.size(), CodexOnlyAvoids::yes});
    edits.push_back(std::move(environmentD));
  }
  edits.push_back(removeLaunchAgent(system, home.value));

  if (dryRun == DryRun::yes)
    return showPlan(system, edits, {std::string(key), oldKey.value},
                    codexHomeNotes(system, planning.value, home.value, edits) +
                        gitNotesOf(system, edits, holders));
  if (auto err = applyPlan(system, edits, planning.value.sideFiles.looked)) return err;
  std::string said = "Wrote openai_base_url to " + edits[0].path + "\n";
  said += "Wrote the tenant key to " + keyFile + "\n";
  if (codexOnly == CodexOnly::no) {
    for (const auto& path : files.written) said += "Wrote gateway exports to " + path + "\n";
    if (files.writesFish) said += "Wrote gateway exports to " + files.fishFile + "\n";
  }
  said += madePrivateLines(system, edits);
  said += notesOf(edits);
  said += tookOutLines(edits, taking);
  // Numbered as the files now stand, where the user will find the lines.
  said += codexHomeNotes(system, planning.value, home.value, edits);
  said += gitNotesOf(system, edits, holders);
  writeStdout(said);

  // The launch environment is a store like the others: -codex-only takes
  // out what an earlier install set there.
  if (codexOnly == CodexOnly::yes) {
    system.runQuietly("launchctl", {"unsetenv", std::string(kBaseURLVar)});
    system.runQuietly("launchctl", {"unsetenv", std::string(kAPIKeyVar)});
  } else {
    system.runQuietly("launchctl", {"setenv", std::string(kBaseURLVar), std::string(baseURL)});
    system.runQuietly("launchctl", {"setenv", std::string(kAPIKeyVar), std::string(key)});
  }
  return keysLeftBehind(system, edits, planning.value.sideFiles.left);
}

MaybeError clearEnv(System& system, DryRun dryRun) {
  if (dryRun == DryRun::no) clearProcessSettings(system);

  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value, dryRun);
  if (!planning.ok()) return planning.error;
  const StartupFiles& files = planning.value.files;

  // What is not a file at a store's path is the user's: left as it is, and
  // named.
  std::vector<FileEdit> edits;
  const std::string& config = planning.value.config;
  auto oldKey = clearCodexFiles(system, config, keyFilePath(config), dryRun, edits);
  if (!oldKey.ok()) return oldKey.error;
  if (auto err = takeOutExports(system, home.value, files, NotAFile::leftAlone, edits)) return err;
  const std::string agent = launchAgentPath(home.value);
  edits.push_back(holdsNoFile(system, agent) ? leftAlone(agent)
                                             : removeLaunchAgent(system, home.value));

  if (dryRun == DryRun::yes) return showPlan(system, edits, {oldKey.value});
  if (auto err = applyPlan(system, edits, planning.value.sideFiles.looked)) return err;
  // The launch agent's line is the last of the stores'.
  std::span<const FileEdit> all(edits);
  writeStdout(notesOf(all.first(all.size() - 1)) + leftAloneLines(all) + notesOf(all.last(1)));
  system.runQuietly("launchctl", {"unsetenv", std::string(kBaseURLVar)});
  system.runQuietly("launchctl", {"unsetenv", std::string(kAPIKeyVar)});
  return keysLeftBehind(system, edits, planning.value.sideFiles.left);
}

Settings readEnv(System& system, FileReads& reads, const std::string& rc) {
  // The key from the key file before the startup file: the key Codex
  // sends, whichever startup file this user's shell reads.
  Settings settings = codexSettings(system, reads);
  if ((!settings.baseURL.empty() && !settings.key.empty()) || rc.empty()) return settings;

  const auto& text = reads.read(rc);
  RCValues values = text.ok() ? exportsFrom(text.value->view()) : RCValues{};
  if (values.found) {
    if (settings.baseURL.empty()) settings.baseURL = values.baseURL;
    if (settings.key.empty()) settings.key = values.key;
  }
  return settings;
}

Settings readEnv(System& system) {
  FileReads reads(system);
  auto home = homeDir(system);
  return readEnv(system, reads, home.ok() ? shellRC(system, home.value) : "");
}

}  // namespace installer
