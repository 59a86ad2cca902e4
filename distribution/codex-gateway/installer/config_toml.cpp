#include "config_toml.hpp"

#include <cstdlib>

#include "files.hpp"
#include "text.hpp"

namespace installer {

namespace {

constexpr std::string_view kStartMarker = "# >>> vorlhub Codex gateway >>>";
constexpr std::string_view kEndMarker = "# <<< vorlhub Codex gateway <<<";
constexpr std::string_view kKey = "openai_base_url";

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

std::string codexBlock(std::string_view baseURL, std::string_view key) {
  std::string block;
  block += kStartMarker;
  block += "\nopenai_base_url = " + doubleQuoted(baseURL) + "\n";
  block += "# OPENAI_API_KEY is set in the user environment by the installer.\n";
  block += "# key prefix: ";
  block += keyPrefixForComment(key);
  block += "\u2026\n";
  block += kEndMarker;
  block += '\n';
  return block;
}

}  // namespace

Result<std::string> codexConfigPath() {
  const char* codexHome = std::getenv("CODEX_HOME");
  if (codexHome != nullptr && !trim(codexHome).empty())
    return {joinPath({codexHome, "config.toml"}), std::nullopt};
  auto home = homeDir();
  if (!home.ok()) return {"", home.error};
  return {joinPath({home.value, ".codex", "config.toml"}), std::nullopt};
}

namespace {

// Keeps the lines outside every managed block; marker lines never survive.
// Takes each line's trimmed form, in order.
struct OutsideBlocks {
  bool inside = false;
  bool keep(std::string_view trimmed) {
    if (trimmed == kStartMarker) {
      inside = true;
      return false;
    }
    if (trimmed == kEndMarker) {
      inside = false;
      return false;
    }
    return !inside;
  }
};

}  // namespace

std::string stripCodexBlock(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  OutsideBlocks outside;
  appendKeptLines(
      text,
      [&](std::string_view line) {
        return mayBeginWithOneOf(line, "#") ? outside.keep(trim(line)) : !outside.inside;
      },
      out);
  return out;
}

std::string installCodexBlock(std::string_view text, std::string_view baseURL,
                              std::string_view key) {
  std::string out = codexBlock(baseURL, key);
  out.reserve(out.size() + 1 + text.size());
  out += '\n';
  size_t restStart = out.size();
  OutsideBlocks outside;
  bool leading = true;  // newlines at the start of the rest go
  appendKeptLines(
      text,
      [&](std::string_view line) {
        if (!mayBeginWithOneOf(line, "#o")) {
          if (outside.inside) return false;
          leading = false;
          return true;
        }
        auto trimmed = trim(line);
        if (!outside.keep(trimmed) || startsWith(trimmed, kKey)) return false;
        if (leading && line.empty()) return false;
        leading = false;
        return true;
      },
      out);
  if (out.size() == restStart) out.pop_back();
  return out;
}

MaybeError writeCodexConfig(std::string_view baseURL, std::string_view key) {
  auto path = codexConfigPath();
  if (!path.ok()) return path.error;
  if (auto err = makeDirs(dirName(path.value), 0755)) return err;
  auto current = readFile(path.value);
  if (!current.ok() && !isNotExist(*current.error)) return current.error;
  return writeFileInPlace(path.value, installCodexBlock(current.value, baseURL, key), 0600,
                          current.value);
}

MaybeError clearCodexConfig() {
  auto path = codexConfigPath();
  if (!path.ok()) return path.error;
  auto current = readFile(path.value);
  if (!current.ok()) return isNotExist(*current.error) ? std::nullopt : current.error;
  return writeFileInPlace(path.value, stripCodexBlock(current.value), 0600, current.value);
}

std::string codexBaseURLFrom(std::string_view text) {
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    auto trimmed = trim(line);
    size_t eq = trimmed.find('=');
    if (!startsWith(trimmed, kKey) || eq == std::string_view::npos) continue;
    auto value = trim(trimmed.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\''))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string readCodexBaseURL() {
  auto path = codexConfigPath();
  if (!path.ok()) return "";
  auto text = readFile(path.value);
  if (!text.ok()) return "";
  return codexBaseURLFrom(text.value);
}

}  // namespace installer
