#include "env_unix.hpp"

#include <algorithm>

#include "config_toml.hpp"
#include "constants.hpp"
#include "fish_file.hpp"
#include "launch_agent.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "plan.hpp"
#include "shell_rc.hpp"
#include "startup_files.hpp"

namespace installer {

namespace {

std::string envFilePath(std::string_view home) {
  return joinPath({home, ".config", "environment.d", kEnvironmentDFile});
}

// The environment.d file is written where the machine reads such files and
// its folder can be made; otherwise it is passed over without a word.
FileEdit environmentDEdit(System& system, std::string_view home, std::string_view baseURL,
                          std::string_view key) {
  FileEdit edit;
  edit.action = FileEdit::Action::keep;
  edit.required = Required::no;
  if (!hasEnvironmentD(system, "/etc/environment", home)) return edit;
  edit.path = envFilePath(home);
  edit.folder = dirName(edit.path);
  if (folderBlocked(system, edit.folder)) return edit;
  auto current = system.readFile(edit.path);
  if (!current.ok() && current.error->code != ENOENT) return edit;
  if (current.ok()) edit.old = current.value;
  edit.action = FileEdit::Action::rewrite;
  edit.text.add(std::string(kBaseURLVar) + "=" + std::string(baseURL) + "\n" +
                std::string(kAPIKeyVar) + "=" + std::string(key) + "\n");
  return edit;
}

// A block that an earlier run left in a file this run does not write (SHELL
// changed, a .zshrc appeared) would keep an old key alive.
MaybeError stripOtherStartupFiles(System& system, const StartupFiles& files,
                                  std::vector<FileEdit>& edits) {
  for (const auto& path : files.candidates) {
    if (std::find(files.written.begin(), files.written.end(), path) != files.written.end())
      continue;
    auto stripped = stripBlock(system, path);
    if (!stripped.ok()) return stripped.error;
    edits.push_back(std::move(stripped.value));
  }
  return std::nullopt;
}

// Every file a run may write, from the files chosen for it.
std::vector<std::string> storePaths(const System& system, std::string_view home,
                                    const StartupFiles& files) {
  std::vector<std::string> paths = files.candidates;
  paths.insert(paths.end(), files.written.begin(), files.written.end());
  if (auto config = codexConfigPath(system); config.ok()) paths.push_back(config.value);
  paths.push_back(files.fishFile);
  paths.push_back(envFilePath(home));
  paths.push_back(launchAgentPath(home));
  return paths;
}

// Under the lock, before anything is read for the plan: the home as the
// stores name it, its startup files chosen, and what a killed run left
// beside the files gone.
struct Planning {
  std::unique_ptr<Lock> lock;
  StartupFiles files;
};

Result<Planning> startPlanning(System& system, const std::string& home) {
  auto lock = lockFolder(system, cleanPath(home));
  if (!lock.ok()) return {{}, lock.error};
  Planning planning{std::move(lock.value), startupFiles(system, home)};
  removeSideFiles(system, storePaths(system, home, planning.files));
  return {std::move(planning), std::nullopt};
}

}  // namespace

bool dirExists(const System& system, const std::string& path) {
  return system.kind(path) == FileKind::directory;
}

bool hasEnvironmentD(const System& system, const std::string& etcEnvironment,
                     std::string_view home) {
  return system.kind(etcEnvironment) != FileKind::missing ||
         dirExists(system, joinPath({home, ".config"}));
}

MaybeError applyEnv(System& system, std::string_view baseURL, std::string_view key) {
  system.setEnv(kBaseURLVar, baseURL);
  system.setEnv(kAPIKeyVar, key);

  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value);
  if (!planning.ok()) return planning.error;
  const StartupFiles& files = planning.value.files;

  std::vector<FileEdit> edits;
  auto codex = writeCodexConfig(system, baseURL, key);
  if (!codex.ok()) return codex.error;
  edits.push_back(std::move(codex.value));
  // Every file that takes the key is kept from other users' eyes.
  auto holdsKey = [&](FileEdit edit) {
    keepPrivate(system, edit);
    edits.push_back(std::move(edit));
  };
  for (const auto& path : files.written) {
    auto exports = writeExports(system, path, baseURL, key);
    if (!exports.ok()) return exports.error;
    holdsKey(std::move(exports.value));
  }
  if (auto err = stripOtherStartupFiles(system, files, edits)) return err;
  if (files.writesFish) {
    auto fish = writeFishFile(system, files.fishFile, baseURL, key);
    if (!fish.ok()) return fish.error;
    holdsKey(std::move(fish.value));
  } else {
    edits.push_back(removeFishFile(system, files.fishFile));
  }
  bool agent = wantsLaunchAgent(system, home.value);
  if (agent) {
    auto written = writeLaunchAgent(system, home.value, baseURL, key);
    if (!written.ok()) return written.error;
    holdsKey(std::move(written.value));
  }
  holdsKey(environmentDEdit(system, home.value, baseURL, key));

  if (auto err = applyPlan(system, edits)) return err;
  std::string said = "Wrote openai_base_url to " + edits[0].path + "\n";
  for (const auto& path : files.written) said += "Wrote gateway exports to " + path + "\n";
  if (files.writesFish) said += "Wrote gateway exports to " + files.fishFile + "\n";
  if (agent) said += "Wrote launch agent to " + launchAgentPath(home.value) + "\n";
  said += madePrivateLines(edits);
  writeStdout(said);

  system.runQuietly("launchctl", {"setenv", std::string(kBaseURLVar), std::string(baseURL)});
  system.runQuietly("launchctl", {"setenv", std::string(kAPIKeyVar), std::string(key)});
  return std::nullopt;
}

MaybeError clearEnv(System& system) {
  system.unsetEnv(kBaseURLVar);
  system.unsetEnv(kAPIKeyVar);

  auto home = homeDir(system);
  if (!home.ok()) return home.error;
  auto planning = startPlanning(system, home.value);
  if (!planning.ok()) return planning.error;
  StartupFiles files = planning.value.files;

  std::vector<FileEdit> edits;
  // A config.toml that cannot be read or written does not stop the
  // uninstall; one that the edit would break does.
  auto codex = clearCodexConfig(system);
  if (codex.ok()) {
    codex.value.required = Required::no;
    edits.push_back(std::move(codex.value));
  } else if (codex.error->refused) {
    return codex.error;
  }
  // The first file gets the whole strip, user exports disabled as well; the
  // others lose our block alone.
  files.written = {files.primary};
  auto exports = stripExports(system, files.primary);
  if (!exports.ok()) return exports.error;
  edits.push_back(std::move(exports.value));
  if (auto err = stripOtherStartupFiles(system, files, edits)) return err;
  edits.push_back(removeFishFile(system, files.fishFile));
  edits.push_back(removeLaunchAgent(system, home.value));
  FileEdit environmentD;
  environmentD.path = envFilePath(home.value);
  environmentD.action = FileEdit::Action::remove;
  environmentD.required = Required::no;
  edits.push_back(std::move(environmentD));

  if (auto err = applyPlan(system, edits)) return err;
  for (const auto& edit : edits) {
    if (edit.failed) continue;
    for (const auto& note : edit.notes) writeStdout(note + "\n");
  }
  system.runQuietly("launchctl", {"unsetenv", std::string(kBaseURLVar)});
  system.runQuietly("launchctl", {"unsetenv", std::string(kAPIKeyVar)});
  return std::nullopt;
}

Settings readEnv(System& system) {
  Settings settings{readCodexBaseURL(system), ""};
  if (settings.baseURL.empty()) settings.baseURL = system.getEnv(kBaseURLVar).value_or("");
  settings.key = system.getEnv(kAPIKeyVar).value_or("");
  if (!settings.baseURL.empty() && !settings.key.empty()) return settings;

  auto home = homeDir(system);
  if (!home.ok()) return settings;
  RCValues rc = readFromRC(system, shellRC(system, home.value));
  if (rc.found) {
    if (settings.baseURL.empty()) settings.baseURL = rc.baseURL;
    if (settings.key.empty()) settings.key = rc.key;
  }
  return settings;
}

}  // namespace installer
