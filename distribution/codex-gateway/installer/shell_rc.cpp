#include "shell_rc.hpp"

#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace installer {

namespace {

constexpr std::string_view kBaseURLExport = "export OPENAI_BASE_URL=";
constexpr std::string_view kKeyExport = "export OPENAI_API_KEY=";
constexpr std::string_view kQuotedApostrophe = "'\\''";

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

// The shell that reads the file, and how to have it check a script's syntax
// without running it. The script is its standard input, a file that the
// shell reads in blocks when it is named as /dev/stdin.
std::vector<std::string> syntaxCheck(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name == ".zshrc" || name == ".zshenv") return {"zsh", "-n", "-f", "/dev/stdin"};
  if (name == ".bashrc" || name == ".bash_profile" || name == ".bash_login")
    return {"bash", "-n", "/dev/stdin"};
  return {"sh", "-n", "/dev/stdin"};
}

// The shell's exit status, or nothing when it is missing.
std::optional<int> checkStatus(System& system, const std::vector<std::string>& check,
                               std::string_view text) {
  return system.runWithInput(check[0], {check.begin() + 1, check.end()}, text);
}

bool passes(System& system, const std::vector<std::string>& check, std::string_view text) {
  auto status = checkStatus(system, check, text);
  return !status || *status == 0;  // a shell that is missing checks nothing
}

// When the old text passed the shell's check, the new one must too. The new
// text goes first: the old one matters only when the new one fails, so a
// good edit costs one shell.
MaybeError checkStartupEdit(System& system, const std::string& path, std::string_view old,
                            const StrippedExports& stripped) {
  if (!stripped.changed()) return std::nullopt;
  auto check = syntaxCheck(path);
  if (passes(system, check, stripped.text.str())) return std::nullopt;
  auto before = checkStatus(system, check, old);
  if (!before || *before != 0) return std::nullopt;

  bool removing = stripped.firstRemoved != 0 &&
                  !passes(system, check, stripExportLines(old, Disable::no).text.str());
  size_t line = removing ? stripped.firstRemoved : stripped.firstDisabled;
  Error error(path + ": line " + std::to_string(line) + ": " +
              (removing ? "removing" : "disabling") +
              " this line would break the file; change it by hand and run again");
  error.refused = true;
  return error;
}

}  // namespace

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
  block += kExportsMarker;
  block += '\n';
  block += kBaseURLExport;
  block += shellQuote(baseURL) + "\n";
  block += kKeyExport;
  block += shellQuote(key) + "\n";
  return block;
}

StrippedExports stripExportLines(std::string_view text, Disable disable) {
  StrippedExports result;
  // Every recognised line holds one of these; a text without any is kept
  // whole, with no need to read it line by line.
  if (!contains(text, "OPENAI_") && !contains(text, kMarkerName)) {
    result.text.keep(text);
    return result;
  }
  LineJoiner out(result.text, {});
  // After our marker, the export lines of the block: one of each at most.
  bool inBlock = false;
  bool blockHasURL = false;
  bool blockHasKey = false;
  size_t number = 0;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) {
    ++number;
    if (!mayBeginWithOneOf(line, "#e")) {
      inBlock = false;
      out.keep(line);
      continue;
    }
    auto trimmed = trim(line);
    if (trimmed == kExportsMarker) {
      inBlock = true;
      blockHasURL = blockHasKey = false;
      if (result.firstRemoved == 0) result.firstRemoved = number;
      continue;
    }
    bool isURL = startsWith(trimmed, kBaseURLExport);
    bool isKey = startsWith(trimmed, kKeyExport);
    if (inBlock && ((isURL && !blockHasURL) || (isKey && !blockHasKey))) {
      (isURL ? blockHasURL : blockHasKey) = true;
      continue;
    }
    inBlock = false;
    if ((isURL || isKey) && disable == Disable::yes) {
      out.keepInserting(line, static_cast<size_t>(trimmed.data() - line.data()), kDisabledPrefix);
      if (result.firstDisabled == 0) result.firstDisabled = number;
      continue;
    }
    out.keep(line);
  }
  return result;
}

RCValues exportsFrom(std::string_view text) {
  RCValues values;
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    if (!mayBeginWithOneOf(line, "e")) continue;
    auto trimmed = trim(line);
    if (startsWith(trimmed, kBaseURLExport))
      values.baseURL = shellUnquote(trimmed.substr(kBaseURLExport.size()));
    else if (startsWith(trimmed, kKeyExport))
      values.key = shellUnquote(trimmed.substr(kKeyExport.size()));
  }
  values.found = !values.baseURL.empty() || !values.key.empty();
  return values;
}

namespace {

Result<FileEdit> strip(System& system, const std::string& path, Disable disable) {
  FileEdit edit;
  edit.path = path;
  auto current = system.readFile(path);
  if (!current.ok()) {
    // A file that is not there, or that another run cannot have written.
    if (current.error->code != ENOENT && disable == Disable::yes) return {{}, current.error};
    edit.action = FileEdit::Action::keep;
    return {std::move(edit), std::nullopt};
  }
  edit.old = current.value;
  StrippedExports stripped = stripExportLines(edit.old->view(), disable);
  if (!stripped.changed()) {
    edit.action = FileEdit::Action::keep;
    return {std::move(edit), std::nullopt};
  }
  if (auto err = checkStartupEdit(system, path, edit.old->view(), stripped)) return {{}, err};
  edit.text = std::move(stripped.text);
  return {std::move(edit), std::nullopt};
}

}  // namespace

Result<FileEdit> stripExports(System& system, const std::string& path) {
  return strip(system, path, Disable::yes);
}

Result<FileEdit> stripBlock(System& system, const std::string& path) {
  return strip(system, path, Disable::no);
}

Result<FileEdit> writeExports(System& system, const std::string& path, std::string_view baseURL,
                              std::string_view key) {
  FileEdit edit;
  edit.path = path;
  edit.folder = dirName(path);  // ZDOTDIR may not exist yet
  std::string block = exportsBlock(baseURL, key);
  auto current = system.readFile(path);
  if (!current.ok()) {
    int code = current.error->code;
    if (code == EISDIR) return {{}, systemError("open", path, code)};
    if (code != ENOENT && code != EACCES) return {{}, current.error};
    // Missing, it is created; unreadable, it may still take the append.
    edit.action = code == ENOENT ? FileEdit::Action::rewrite : FileEdit::Action::append;
    edit.text.add(std::move(block));
    return {std::move(edit), std::nullopt};
  }
  edit.old = current.value;
  StrippedExports stripped = stripExportLines(edit.old->view());
  if (!stripped.changed()) {
    // Nothing before the end changes.
    edit.action = FileEdit::Action::append;
    edit.text.add(std::move(block));
    return {std::move(edit), std::nullopt};
  }
  if (auto err = checkStartupEdit(system, path, edit.old->view(), stripped)) return {{}, err};
  edit.text = std::move(stripped.text);
  edit.text.add(std::move(block));
  return {std::move(edit), std::nullopt};
}

RCValues readFromRC(System& system, const std::string& path) {
  auto text = system.readFile(path);
  if (!text.ok()) return {};
  return exportsFrom(text.value->view());
}

}  // namespace installer
