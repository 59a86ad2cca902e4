#include "config_toml.hpp"

#include <algorithm>
#include <utility>

#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "toml_block.hpp"
#include "toml_check.hpp"

namespace installer {

namespace {

constexpr std::string_view kURLKey = "openai_base_url";
constexpr std::string_view kProviderKey = "model_provider";

// The first ten bytes of the key, cut back to what is well-formed UTF-8 and
// free of control characters, so that the comment stays valid TOML.
std::string_view keyPrefixForComment(std::string_view key) {
  std::string_view head = key.substr(0, 10);
  size_t good = 0;
  bool stop = false;
  forEachCodePoint(head, [&](long c, std::string_view bytes) {
    if (stop || c < 0 || isControl(c)) {
      stop = true;
      return;
    }
    good += bytes.size();
  });
  return head.substr(0, good);
}

std::string codexBlock(std::string_view baseURL, std::string_view key, const KeyCommand& command) {
  std::string block(kCodexStartMarker);
  block += "\nopenai_base_url = " + doubleQuoted(baseURL) + "\n";
  block += gatewayProviderLines(baseURL, command);
  block += kCodexKeyFileComment;
  block += "\n";
  block += kCodexKeyPrefixComment;
  block += keyPrefixForComment(key);
  block += "\u2026\n";
  block += kCodexEndMarker;
  block += '\n';
  return block;
}

}  // namespace

Result<std::string> codexConfigPath(const System& system) {
  auto codexHome = system.getEnv("CODEX_HOME");
  if (codexHome && !trim(*codexHome).empty())
    return {joinPath({*codexHome, "config.toml"}), std::nullopt};
  auto home = homeDir(system);
  if (!home.ok()) return home;
  return {joinPath({home.value, ".codex", "config.toml"}), std::nullopt};
}

NewText installCodexBlock(std::string_view text, std::string_view baseURL, std::string_view key,
                          const KeyCommand& command) {
  return installTomlBlock(text, codexBlock(baseURL, key, command), {{kURLKey, kProviderKey}, {}});
}

StrippedConfig stripCodexBlock(std::string_view text, const std::set<size_t>& leaveDisabled) {
  return stripTomlBlock(text, {}, leaveDisabled);
}

Result<FileEdit> writeCodexConfig(System& system, std::string_view baseURL, std::string_view key) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return {{}, path.error};
  std::string folder = dirName(path.value);
  if (auto err = folderBlocked(system, folder)) return {{}, err};
  auto old = readIfExists(system, path.value);
  if (!old.ok()) return {{}, old.error};

  FileEdit edit;
  edit.path = path.value;
  edit.folder = folder;
  edit.old = old.value;
  std::string_view before = edit.old ? edit.old->view() : std::string_view();
  edit.text = installCodexBlock(before, baseURL, key, system.keyCommand());
  if (edit.old) {
    if (auto err = checkCodexEdit(path.value, before, edit.text, baseURL)) return {{}, err};
  }
  return {std::move(edit), std::nullopt};
}

Result<FileEdit> clearCodexConfig(System& system) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return {{}, path.error};
  auto old = readIfExists(system, path.value);
  if (!old.ok()) return {{}, old.error};
  FileEdit edit;
  edit.path = path.value;
  if (!old.value) {  // nothing to clear, and nothing is created
    edit.action = FileEdit::Action::keep;
    return {std::move(edit), std::nullopt};
  }
  edit.old = old.value;
  std::string_view before = edit.old->view();
  auto stripped = stripTomlBlockGivingBack(before, {}, [&](const NewText& after) {
    return checkCodexEdit(path.value, before, after, std::nullopt);
  });
  if (!stripped.ok()) return {{}, stripped.error};
  for (size_t line : stripped.value.leftDisabled)
    edit.notes.push_back(path.value + ": line " + std::to_string(line) +
                         " left disabled: giving it back would break the file");
  edit.text = std::move(stripped.value.text);
  return {std::move(edit), std::nullopt};
}

std::string codexBaseURLFrom(std::string_view text) {
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    auto trimmed = trim(line);
    size_t eq = trimmed.find('=');
    if (!startsWith(trimmed, kURLKey) || eq == std::string_view::npos) continue;
    auto value = trim(trimmed.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string readCodexBaseURL(System& system) {
  auto path = codexConfigPath(system);
  if (!path.ok()) return "";
  auto text = system.readFile(path.value);
  if (!text.ok()) return "";
  return codexBaseURLFrom(text.value->view());
}

}  // namespace installer
