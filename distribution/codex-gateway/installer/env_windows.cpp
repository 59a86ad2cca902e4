// The stores on Windows (env_unix.hpp's functions): the process
// environment, Codex's config.toml and the key file beside it, and the
// user's environment in the registry (HKCU\Environment), which programs
// started afterwards read. Windows has no shell startup files for them.
#include <algorithm>
#include <map>
#include <vector>

#include "config_toml.hpp"
#include "constants.hpp"
#include "dry_run.hpp"
#include "env_unix.hpp"
#include "git_work_tree.hpp"
#include "key_file.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "store_runs.hpp"
#include "text.hpp"
#include "windows_text.hpp"

namespace installer {

namespace {

constexpr std::string_view kVariables[] = {kBaseURLVar, kAPIKeyVar};

std::string keptKey() { return std::string(kInstallerRegistryKey) + "\\Kept"; }
std::string setKey() { return std::string(kInstallerRegistryKey) + "\\Set"; }
std::string replacingKey() { return std::string(kInstallerRegistryKey) + "\\Replacing"; }

// One variable where it is in force (HKCU\Environment) and in the
// installer's own key: the user's value that install replaced, the one it
// set, and while an install replaces ours, the one of ours in force before.
struct Variable {
  std::string name;
  std::optional<RegistryValue> current, kept, set, replacing;
  // The value in force is one an install set: nobody changed it since. A
  // run killed between writing the new value of ours to Set and putting it
  // in force left the old one in force, which is still ours.
  bool oursInPlace() const {
    return set && current && (*current == *set || (replacing && *current == *replacing));
  }
};

Result<std::vector<Variable>> readVariables(const System& system) {
  std::vector<Variable> variables;
  for (std::string_view name : kVariables) {
    Variable variable{std::string(name), {}, {}, {}, {}};
    for (auto [key, into] :
         {std::pair{std::string(kUserEnvironmentKey), &variable.current},
          std::pair{keptKey(), &variable.kept}, std::pair{setKey(), &variable.set},
          std::pair{replacingKey(), &variable.replacing}}) {
      auto value = system.registryValue(key, variable.name);
      if (!value.ok()) return {{}, value.error};
      *into = value.value;
    }
    variables.push_back(std::move(variable));
  }
  return {std::move(variables), std::nullopt};
}

// A value the run writes (or removes, without one), and what was there, for
// undo.
struct Write {
  std::string key, name;
  std::optional<RegistryValue> value, before;
};

void change(std::vector<Write>& writes, const std::string& key, const std::string& name,
            const std::optional<RegistryValue>& before, std::optional<RegistryValue> value) {
  if (before != value) writes.push_back({key, name, std::move(value), before});
}

// What install writes, in the order that leaves the user's value kept at
// every instant: a run killed in between still knows which value is ours.
std::vector<Write> installWrites(const std::vector<Variable>& variables, std::string_view baseURL,
                                 std::string_view key) {
  std::vector<Write> kept;
  std::vector<Write> set;
  std::vector<Write> current;
  std::vector<Write> replaced;
  for (const auto& variable : variables) {
    RegistryValue ours = stringValue(variable.name == kBaseURLVar ? baseURL : key);
    // A value that is not ours is the user's: the one to give back.
    if (!variable.oursInPlace()) {
      change(kept, keptKey(), variable.name, variable.kept, variable.current);
    } else if (*variable.current != ours) {
      // Ours is replaced: the one in force stays known as ours until the
      // new one is.
      change(kept, replacingKey(), variable.name, variable.replacing, variable.current);
      replaced.push_back({replacingKey(), variable.name, std::nullopt, variable.current});
    }
    if (variable.replacing && (!variable.oursInPlace() || *variable.current == ours))
      replaced.push_back({replacingKey(), variable.name, std::nullopt, variable.replacing});
    change(set, setKey(), variable.name, variable.set, ours);
    change(current, std::string(kUserEnvironmentKey), variable.name, variable.current, ours);
  }
  kept.insert(kept.end(), set.begin(), set.end());
  kept.insert(kept.end(), current.begin(), current.end());
  kept.insert(kept.end(), replaced.begin(), replaced.end());
  return kept;
}

// What uninstall writes: the user's value back where ours is still in
// place (a value the user set since stays), then the installer's key goes.
std::vector<Write> uninstallWrites(const std::vector<Variable>& variables) {
  std::vector<Write> current;
  std::vector<Write> records;
  for (const auto& variable : variables) {
    if (variable.oursInPlace())
      change(current, std::string(kUserEnvironmentKey), variable.name, variable.current,
             variable.kept);
    change(records, keptKey(), variable.name, variable.kept, std::nullopt);
    change(records, setKey(), variable.name, variable.set, std::nullopt);
    change(records, replacingKey(), variable.name, variable.replacing, std::nullopt);
  }
  current.insert(current.end(), records.begin(), records.end());
  return current;
}

MaybeError writeOne(System& system, const Write& write, bool undo) {
  const auto& value = undo ? write.before : write.value;
  return value ? system.setRegistryValue(write.key, write.name, *value)
               : system.removeRegistryValue(write.key, write.name);
}

void undoWrites(System& system, const std::vector<Write>& writes, size_t done) {
  for (size_t i = done; i-- > 0;) (void)writeOne(system, writes[i], true);
}

// All of them, or none: a write that fails gives back those before it.
MaybeError applyWrites(System& system, const std::vector<Write>& writes) {
  for (size_t i = 0; i < writes.size(); ++i) {
    if (auto err = writeOne(system, writes[i], false)) {
      undoWrites(system, writes, i);
      return err;
    }
  }
  return std::nullopt;
}

void dropEmptyKeys(System& system) {
  system.removeEmptyRegistryKey(keptKey(), "Software");
  system.removeEmptyRegistryKey(setKey(), "Software");
  system.removeEmptyRegistryKey(replacingKey(), "Software");
  system.removeEmptyRegistryKey(std::string(kInstallerRegistryKey), "Software");
}

// HKCU\Environment's two variables as lines of text, before or after the
// writes, for a dry run's diff.
std::string environmentText(const std::vector<Variable>& variables,
                            const std::vector<Write>& writes, bool after) {
  std::string text;
  for (const auto& variable : variables) {
    std::optional<RegistryValue> value = variable.current;
    if (after) {
      for (const auto& write : writes)
        if (write.key == kUserEnvironmentKey && write.name == variable.name) value = write.value;
    }
    if (!value) continue;
    auto shown = textOf(*value);
    text += variable.name + "=" +
            (shown ? *shown : "(a value of type " + std::to_string(value->type) + ")") + "\n";
  }
  return text;
}

// Whether the writes change what is in force for the user's programs, not
// only the installer's own records.
bool changesEnvironment(const std::vector<Write>& writes) {
  return std::any_of(writes.begin(), writes.end(),
                     [](const Write& write) { return write.key == kUserEnvironmentKey; });
}

// A dry run's diffs: the files', then the user environment's, then what the
// run would say of them.
MaybeError showPlan(System& system, const std::vector<FileEdit>& edits,
                    const std::vector<Variable>& variables, const std::vector<Write>& writes,
                    std::vector<std::string> keys, const std::string& notes = "") {
  if (auto err = refusedPaths(system, edits)) return err;
  std::string before = environmentText(variables, writes, false);
  std::string after = environmentText(variables, writes, true);
  // Both: an uninstall shows the user's own key coming back.
  keysIn(before, keys);
  keysIn(after, keys);
  const std::string shown(kUserEnvironmentShown);
  std::string diff = planDiff(system, edits, keys) + maskedDiff(before, after, shown, shown, keys);
  writeStdout(diff + notes + std::string(kNothingWritten));
  return std::nullopt;
}

// Under the lock, before anything is read for the plan: what a killed run
// left beside the files gone.
struct Planning {
  std::unique_ptr<Lock> lock;
  std::string config;
  std::string keyFile;
  // What a run before left beside the files and this one could not remove,
  // and what it found of the files' paths: applyPlan takes it as found.
  SideFilesRemoved sideFiles;
};

Result<Planning> startPlanning(System& system, const std::string& home, DryRun dryRun) {
  auto config = codexConfigPath(system);
  if (!config.ok()) return {{}, config.error};
  auto lock = lockFolder(system, cleanPath(home), home);
  if (!lock.ok()) return {{}, lock.error};
  Planning planning{std::move(lock.value), config.value, keyFilePath(config.value), {}};
  if (dryRun == DryRun::no)
    planning.sideFiles = removeSideFiles(system, {planning.config, planning.keyFile});
  return {std::move(planning), std::nullopt};
}

// The registry's writes first, so that files that fail give them back; then
// the files, all or nothing.
MaybeError applyAll(System& system, std::vector<FileEdit>& edits, const std::vector<Write>& writes,
                    const PathsLooked& looked) {
  if (auto err = refusedPaths(system, edits)) return err;
  if (auto err = applyWrites(system, writes)) return err;
  if (auto err = applyPlan(system, edits, looked)) {
    undoWrites(system, writes, writes.size());
    return err;
  }
  return std::nullopt;
}

// The key file is the one file of a Windows run that holds the key, and
// Codex reads it: -codex-only would not keep it out of a work tree.
std::string keyFileGitNote(const System& system, const std::string& keyFile) {
  return gitNotes(system, {{keyFile, CodexOnlyAvoids::no}});
}

}  // namespace

MaybeError applyEnv(System& system, std::string_view baseURL, std::string_view key, DryRun dryRun,
                    CodexOnly codexOnly) {
  if (dryRun == DryRun::no && codexOnly == CodexOnly::no) setProcessSettings(system, baseURL, key);
  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value, dryRun);
  if (!planning.ok()) return planning.error;
  const std::string& keyFile = planning.value.keyFile;

  // What is not a file at a store's path is the user's: the run fails
  // rather than move it.
  std::vector<FileEdit> edits;
  auto oldKey = writeCodexFiles(system, planning.value.config, keyFile, baseURL, key, edits);
  if (!oldKey.ok()) return oldKey.error;
  auto variables = readVariables(system);
  if (!variables.ok()) return variables.error;
  // HKCU\Environment stands for the other systems' startup files:
  // -codex-only takes out what an earlier install put there, as an
  // uninstall takes it.
  std::vector<Write> writes = codexOnly == CodexOnly::yes
                                  ? uninstallWrites(variables.value)
                                  : installWrites(variables.value, baseURL, key);
  const bool tookOut = codexOnly == CodexOnly::yes && changesEnvironment(writes);
  const std::string tookOutLine =
      tookOut ? "Took the gateway exports out of " + std::string(kUserEnvironmentShown) + "\n" : "";

  if (dryRun == DryRun::yes)
    return showPlan(system, edits, variables.value, writes, {std::string(key), oldKey.value},
                    keyFileGitNote(system, keyFile));
  if (auto err = applyAll(system, edits, writes, planning.value.sideFiles.looked)) return err;
  if (codexOnly == CodexOnly::yes) dropEmptyKeys(system);
  std::string said = "Wrote openai_base_url to " + edits[0].path + "\n";
  said += "Wrote the tenant key to " + keyFile + "\n";
  if (codexOnly == CodexOnly::no)
    said += "Wrote gateway exports to " + std::string(kUserEnvironmentShown) + "\n";
  said += madePrivateLines(system, edits);
  said += notesOf(edits);
  said += tookOutLine;
  said += keyFileGitNote(system, keyFile);
  writeStdout(said);
  if (codexOnly == CodexOnly::no || tookOut) system.announceEnvironmentChange();
  return keysLeftBehind(system, edits, planning.value.sideFiles.left);
}

MaybeError clearEnv(System& system, DryRun dryRun) {
  if (dryRun == DryRun::no) clearProcessSettings(system);
  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value, dryRun);
  if (!planning.ok()) return planning.error;
  const std::string& keyFile = planning.value.keyFile;

  // What is not a file at a store's path is the user's: left as it is, and
  // named.
  std::vector<FileEdit> edits;
  auto oldKey = clearCodexFiles(system, planning.value.config, keyFile, dryRun, edits);
  if (!oldKey.ok()) return oldKey.error;
  auto variables = readVariables(system);
  if (!variables.ok()) return variables.error;
  std::vector<Write> writes = uninstallWrites(variables.value);

  if (dryRun == DryRun::yes)
    return showPlan(system, edits, variables.value, writes, {oldKey.value});
  if (auto err = applyAll(system, edits, writes, planning.value.sideFiles.looked)) return err;
  dropEmptyKeys(system);
  writeStdout(notesOf(edits) + leftAloneLines(edits));
  system.announceEnvironmentChange();
  return keysLeftBehind(system, edits, planning.value.sideFiles.left);
}

Settings readEnv(System& system, FileReads& reads, const std::string& /*rc*/) {
  // As on the other systems, HKCU\Environment standing for the startup
  // file (Windows has none): the URL from config.toml first, the key from
  // the process environment, then the key file.
  Settings settings = codexSettings(system, reads);
  for (auto [name, into] :
       {std::pair{kBaseURLVar, &settings.baseURL}, std::pair{kAPIKeyVar, &settings.key}}) {
    if (!into->empty()) continue;
    auto value = system.registryValue(std::string(kUserEnvironmentKey), std::string(name));
    if (value.ok() && value.value) *into = textOf(*value.value).value_or("");
  }
  return settings;
}

Settings readEnv(System& system) {
  FileReads reads(system);
  return readEnv(system, reads, "");
}

}  // namespace installer
