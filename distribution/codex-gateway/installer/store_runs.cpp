#include "store_runs.hpp"

#include <algorithm>

#include "config_toml.hpp"
#include "constants.hpp"
#include "key_file.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace installer {

void setProcessSettings(System& system, std::string_view baseURL, std::string_view key) {
  system.setEnv(kBaseURLVar, baseURL);
  system.setEnv(kAPIKeyVar, key);
}

void clearProcessSettings(System& system) {
  system.unsetEnv(kBaseURLVar);
  system.unsetEnv(kAPIKeyVar);
}

Result<std::string> writeCodexFiles(System& system, const std::string& config,
                                    const std::string& keyFile, std::string_view baseURL,
                                    std::string_view key, std::vector<FileEdit>& edits) {
  if (auto err = noFileRefusal(system, config)) return {"", err};
  auto codex = writeCodexConfig(system, baseURL, key);
  if (!codex.ok()) return {"", codex.error};
  edits.push_back(std::move(codex.value));
  if (auto err = noFileRefusal(system, keyFile)) return {"", err};
  auto keyEdit = writeKeyFile(system, keyFile, key);
  if (!keyEdit.ok()) return {"", keyEdit.error};
  // From the plan's own read of the key file.
  std::string oldKey =
      keyEdit.value.old != nullptr ? std::string(keyIn(keyEdit.value.old->view())) : "";
  edits.push_back(std::move(keyEdit.value));
  return {std::move(oldKey), std::nullopt};
}

Result<std::string> clearCodexFiles(System& system, const std::string& config,
                                    const std::string& keyFile, DryRun dryRun,
                                    std::vector<FileEdit>& edits) {
  if (holdsNoFile(system, config)) {
    edits.push_back(leftAlone(config));
  } else {
    // A config.toml that cannot be read or written does not stop the
    // uninstall; one that the edit would break does, and so does a link
    // the run must not follow, whether or not it could read what it leads
    // to.
    auto codex = clearCodexConfig(system);
    if (codex.ok()) {
      codex.value.required = Required::no;
      edits.push_back(std::move(codex.value));
    } else if (codex.error->refused) {
      return {"", codex.error};
    } else if (auto err = system.refusedLink(config)) {
      return {"", err};
    }
  }
  edits.push_back(holdsNoFile(system, keyFile) ? leftAlone(keyFile)
                                               : removeKeyFile(system, keyFile));
  // A dry run shows the key file it would remove, its key masked: one read
  // for both.
  FileEdit& removal = edits.back();
  if (dryRun == DryRun::no || removal.action != FileEdit::Action::remove) return {"", std::nullopt};
  auto read = readIfExists(system, keyFile);
  if (!read.ok() || read.value == nullptr) return {"", std::nullopt};
  removal.old = read.value;
  return {std::string(keyIn(read.value->view())), std::nullopt};
}

Settings codexSettings(System& system, FileReads& reads) {
  Settings settings;
  auto config = codexConfigPath(system);
  if (config.ok()) {
    if (const auto& text = reads.read(config.value); text.ok())
      settings.baseURL = codexBaseURLFrom(text.value->view());
  }
  if (settings.baseURL.empty()) settings.baseURL = system.getEnv(kBaseURLVar).value_or("");
  settings.key = system.getEnv(kAPIKeyVar).value_or("");
  settings.keyFromEnvironment = !settings.key.empty();
  if (settings.key.empty() && config.ok()) {
    if (const auto& text = reads.read(keyFilePath(config.value)); text.ok())
      settings.key = keyIn(text.value->view());
  }
  return settings;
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
  for (const auto& edit : edits) {
    if (edit.secondNameLeft) left.push_back(*edit.secondNameLeft);
    // The fish file or the environment.d file: a shell or the next login
    // would still take its key.
    if (edit.notRemoved) left.push_back(*edit.notRemoved);
  }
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
