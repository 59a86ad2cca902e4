#include "shell_rc.hpp"

#include <cstdlib>

#include "files.hpp"
#include "text.hpp"

namespace installer {

namespace {

constexpr std::string_view kMarker = "# vorlhub Codex gateway";
constexpr std::string_view kBaseURLExport = "export OPENAI_BASE_URL=";
constexpr std::string_view kKeyExport = "export OPENAI_API_KEY=";
constexpr std::string_view kQuotedApostrophe = "'\\''";

bool isRecognised(std::string_view line) {
  if (!mayBeginWithOneOf(line, "#e")) return false;
  auto trimmed = trim(line);
  return trimmed == kMarker || startsWith(trimmed, kBaseURLExport) ||
         startsWith(trimmed, kKeyExport);
}

std::string shellUnquote(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '\'' || rest.back() != '\'') return std::string(rest);
  rest = rest.substr(1, rest.size() - 2);
  std::string value;
  for (;;) {
    size_t at = rest.find(kQuotedApostrophe);
    value += rest.substr(0, at);
    if (at == std::string_view::npos) return value;
    value += '\'';
    rest.remove_prefix(at + kQuotedApostrophe.size());
  }
}

}  // namespace

std::string shellRC(std::string_view home) {
  const char* shellVar = std::getenv("SHELL");
  std::string_view shell = shellVar != nullptr ? shellVar : "";
  std::string zshrc = joinPath({home, ".zshrc"});
  if (contains(shell, "zsh") || pathExists(zshrc)) return zshrc;
  std::string bashrc = joinPath({home, ".bashrc"});
  if (contains(shell, "bash") || pathExists(bashrc)) return bashrc;
  return joinPath({home, ".profile"});
}

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += kQuotedApostrophe;
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string exportsBlock(std::string_view baseURL, std::string_view key) {
  std::string block = "\n";
  block += kMarker;
  block += '\n';
  block += kBaseURLExport;
  block += shellQuote(baseURL) + "\n";
  block += kKeyExport;
  block += shellQuote(key) + "\n";
  return block;
}

std::string stripExportLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendKeptLines(
      text, [](std::string_view line) { return !isRecognised(line); }, out);
  return out;
}

RCValues exportsFrom(std::string_view text) {
  RCValues values;
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    auto trimmed = trim(line);
    if (startsWith(trimmed, kBaseURLExport))
      values.baseURL = shellUnquote(trimmed.substr(kBaseURLExport.size()));
    else if (startsWith(trimmed, kKeyExport))
      values.key = shellUnquote(trimmed.substr(kKeyExport.size()));
  }
  values.found = !values.baseURL.empty() || !values.key.empty();
  return values;
}

MaybeError stripExports(const std::string& path) {
  auto current = readFile(path);
  if (!current.ok()) return isNotExist(*current.error) ? std::nullopt : current.error;
  bool anyRecognised = false;
  LineReader lines(current.value);
  for (std::string_view line; !anyRecognised && lines.next(line);)
    anyRecognised = isRecognised(line);
  // With nothing to drop the file is still opened for the rewrite, so that
  // its errors are the same, but no copy of it is made.
  if (!anyRecognised) return writeFileInPlace(path, current.value, 0600, current.value);
  return writeFileInPlace(path, stripExportLines(current.value), 0600, current.value);
}

MaybeError writeExports(const std::string& path, std::string_view baseURL, std::string_view key) {
  // A file that cannot be read may still take the append; the user then has
  // two blocks, the later one in force.
  (void)stripExports(path);
  return appendFile(path, exportsBlock(baseURL, key), 0600);
}

RCValues readFromRC(const std::string& path) {
  auto text = readFile(path);
  if (!text.ok()) return {};
  return exportsFrom(text.value);
}

}  // namespace installer
