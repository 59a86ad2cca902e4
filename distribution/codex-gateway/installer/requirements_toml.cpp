#include "requirements_toml.hpp"

#include <cerrno>
#include <vector>

#include "config_toml.hpp"
#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "toml_block.hpp"
#include "toml_check.hpp"

namespace installer {

namespace {

// Only model_provider: an openai_base_url there is no key of Codex's
// requirements, and stays as the admin wrote it.
constexpr std::string_view kProviderKey = "model_provider";
constexpr FileMode kRequirementMode = 0644;

// Measured with Codex 0.169.0 and 0.177.4 in a network namespace with every
// name answered: without these, a session asks for ab.chatgpt.com (metrics),
// api.github.com and github.com (the plugins repository, the release
// check) and chatgpt.com (the curated plugins); with them in the
// requirement, none, whatever each user's config.toml turns back on. A
// Codex that knows no statsig_gates starts all the same.
struct Switch {
  std::string_view key, value;
};
constexpr Switch kSwitches[] = {
    {"check_for_update_on_startup", "false"}, {"features.plugins", "false"},
    {"features.statsig_gates", "false"},      {"otel.exporter", "\"none\""},
    {"otel.metrics_exporter", "\"none\""},    {"otel.trace_exporter", "\"none\""},
};

std::vector<std::string_view> switchKeys() {
  std::vector<std::string_view> keys;
  for (const auto& s : kSwitches) keys.push_back(s.key);
  return keys;
}

BlockKeys requirementKeys() {
  BlockKeys keys{{kProviderKey}, switchKeys()};
  keys.disabled.insert(keys.disabled.end(), keys.own.begin(), keys.own.end());
  return keys;
}

}  // namespace

std::string requirementBlock(std::string_view baseURL, const KeyCommand& command) {
  std::string block(kCodexStartMarker);
  block += '\n';
  block += gatewayProviderLines(baseURL, command);
  for (const auto& s : kSwitches) {
    block += s.key;
    block += " = ";
    block += s.value;
    block += '\n';
  }
  block += kCodexEndMarker;
  block += '\n';
  return block;
}

NewText installRequirementBlock(std::string_view text, std::string_view baseURL,
                                const KeyCommand& command) {
  return installTomlBlock(text, requirementBlock(baseURL, command), requirementKeys());
}

Result<FileEdit> writeRequirement(System& system, std::string_view baseURL) {
  std::string path = system.machineCodexFiles().requirements;
  FileEdit edit;
  edit.path = path;
  edit.folder = dirName(path);
  edit.fileMode = kRequirementMode;
  edit.umask = Umask::ignored;
  if (auto err = folderBlocked(system, edit.folder)) return {{}, err};
  auto old = readIfExists(system, path);
  if (!old.ok()) return {{}, old.error};
  edit.old = old.value;
  // An admin's policy that Codex 0.177 holds over our provider: theirs to
  // change, never a requirement that stops every user's Codex.
  if (edit.old) {
    ProviderSetting setting = providerSetting(edit.old->view());
    if (setting.enrollsGateway)
      return {{},
              Error(path + " enrolls this machine in another gateway ([gateway]): remove that "
                           "table first")};
    if (setting.allowedProviders && !setting.allowsGatewayProvider)
      return {{},
              Error(path + " allows only other model providers (allowed_model_providers): add \"" +
                    std::string(kProviderID) + "\" to that list, or remove it, first")};
  }
  // Codex runs as each user and does not start without the file: an
  // admin's 0600 file would hold nobody but root.
  if (auto mode = system.modeOf(path); edit.old && mode) {
    FileMode readable = system.readableByEveryone(*mode, FileKind::regular);
    if (readable != *mode) {
      edit.oldMode = *mode;
      edit.resetMode = readable;
    }
  }
  std::string_view before = edit.old ? edit.old->view() : std::string_view();
  edit.text = installRequirementBlock(before, baseURL, system.keyCommand());
  if (edit.old) {
    if (auto err = checkRequirementsEdit(path, before, edit.text, baseURL)) return {{}, err};
  }
  return {std::move(edit), std::nullopt};
}

Result<RequirementRemoval> clearRequirement(System& system) {
  std::string path = system.machineCodexFiles().requirements;
  RequirementRemoval removal;
  removal.edit.path = path;
  removal.edit.action = FileEdit::Action::keep;
  auto old = readIfExists(system, path);
  if (!old.ok()) return {{}, old.error};
  if (!old.value) return {std::move(removal), std::nullopt};
  std::string_view before = old.value->view();
  auto stripped = stripTomlBlockGivingBack(before, switchKeys(), [&](const NewText& after) {
    return checkRequirementsEdit(path, before, after, std::nullopt);
  });
  if (!stripped.ok()) return {{}, stripped.error};
  // Without a block of ours the file is the admin's alone: nothing changes.
  if (!stripped.value.hadBlock) return {std::move(removal), std::nullopt};
  removal.hadBlock = true;
  removal.edit.action = FileEdit::Action::rewrite;
  removal.edit.old = old.value;
  removal.edit.text = std::move(stripped.value.text);
  for (size_t line : stripped.value.leftDisabled)
    removal.edit.notes.push_back(path + ": line " + std::to_string(line) +
                                 " left disabled: giving it back would break the file");
  return {std::move(removal), std::nullopt};
}

}  // namespace installer
