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
constexpr std::string_view kBOM = "\xef\xbb\xbf";

// The first ten bytes of the key, cut back to what is well-formed UTF-8 and
// free of control characters, so that the comment stays valid TOML.
std::string_view keyPrefixForComment(std::string_view key) {
  // The cut at ten bytes can split a character: after nine ASCII bytes, a two-byte one leaves only
  // its first half here, and nine bytes are kept.
  std::string_view head = key.substr(0, 10);
  size_t good = 0;
  // The walk goes on after a bad character, so this flag keeps later good ones from being counted;
  // otherwise `good` would no longer be the length of a clean prefix.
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

// What our double-quoted form writes as it is and a TOML basic string reads
// as it is: printable ASCII but for the quote and the backslash.
bool isPlainTomlString(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// Whether a backslash stands before a u, a U or an x: an escape that
// spells any character of a key in a basic string (\xHH is TOML 1.1's,
// which toml++ and Codex both read).
bool hasCharacterEscape(std::string_view text) {
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1))
    if (at + 1 < text.size() &&
        std::string_view("uUx").find(text[at + 1]) != std::string_view::npos)
      return true;
  return false;
}

// Whether the pieces of `text` spell `whole`, compared piece by piece.
bool spells(const NewText& text, std::string_view whole) {
  if (text.size() != whole.size()) return false;
  size_t at = 0;
  for (auto piece : text.pieces()) {
    if (piece != whole.substr(at, piece.size())) return false;
    at += piece.size();
  }
  return true;
}

}  // namespace

// The guard refuses an edit only where the old text parsed and the new one
// does not, or does not set the gateway. Swapping the values of our block
// alone, each a string of plain characters (or the comment with the key's
// first bytes), leaves every token where it was: the new text parses
// exactly where the old one did, to the same tables and keys. The block's
// lines are then the only definitions of openai_base_url and
// model_provider (another would be a duplicate in both texts), and with no
// key of the user's in the provider's tables, which only a key part spelled
// out or escaped can reach, they define the provider alone: the guard would
// pass the new text.
bool swapsOnlyBlockValues(std::string_view before, const NewText& after, std::string_view baseURL,
                          std::string_view key, const KeyCommand& command) {
  std::string_view prefix = keyPrefixForComment(key);
  if (before.size() > kLargestCheckedConfig || !isPlainTomlString(baseURL) ||
      !isPlainTomlString(prefix))
    return false;
  std::string_view bom = startsWith(before, kBOM) ? kBOM : std::string_view();
  std::string_view old = before.substr(bom.size());
  // The old block, as this install would have written it for the URL and
  // key prefix it holds: its text up to the URL, then up to the prefix.
  const std::string lead = std::string(kCodexStartMarker) + "\nopenai_base_url = \"";
  if (!startsWith(old, lead)) return false;
  size_t urlEnd = old.find('"', lead.size());
  if (urlEnd == std::string_view::npos) return false;
  std::string_view oldURL = old.substr(lead.size(), urlEnd - lead.size());
  const std::string shape = codexBlock(oldURL, "", command);
  size_t prefixAt = shape.rfind(kCodexKeyPrefixComment) + kCodexKeyPrefixComment.size();
  std::string_view tail = std::string_view(shape).substr(prefixAt);
  if (!isPlainTomlString(oldURL) || old.compare(0, prefixAt, shape, 0, prefixAt) != 0) return false;
  size_t prefixEnd = old.find(tail.substr(0, tail.find('\n')), prefixAt);
  if (prefixEnd == std::string_view::npos) return false;
  std::string_view oldPrefix = old.substr(prefixAt, prefixEnd - prefixAt);
  if (!isPlainTomlString(oldPrefix) || keyPrefixForComment(oldPrefix) != oldPrefix ||
      old.compare(prefixEnd, tail.size(), tail) != 0)
    return false;
  std::string_view rest = old.substr(prefixEnd + tail.size());
  if (rest.find(kProviderID) != std::string_view::npos || hasCharacterEscape(rest)) return false;
  return spells(after, std::string(bom) + codexBlock(baseURL, key, command) + std::string(rest));
}

Result<std::string> codexConfigPath(const System& system) {
  auto codexHome = system.getEnv("CODEX_HOME");
  // A blank CODEX_HOME counts as unset, but any other value is used untrimmed, since blanks may
  // belong to the folder's name.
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
  const KeyCommand command = system.keyCommand();
  edit.text = installCodexBlock(before, baseURL, key, command);
  // An edit the guard could not refuse is not parsed: most of a
  // reinstall's work.
  if (edit.old && !swapsOnlyBlockValues(before, edit.text, baseURL, key, command)) {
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
