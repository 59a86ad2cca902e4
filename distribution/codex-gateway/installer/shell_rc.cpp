#include "shell_rc.hpp"

#include <cerrno>
#include <optional>

#include "constants.hpp"
#include "paths.hpp"
#include "shell_lines.hpp"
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

// Letters, digits and "_-.:/+=%,~": characters that every state of a
// shell's lexer reads as part of a word, and no other way.
bool isPlain(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("_-.:/+=%,~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The value of a line of ours, `prefix'value'`, when it is plain.
std::optional<std::string_view> plainValue(std::string_view line, std::string_view prefix) {
  if (!startsWith(line, prefix) || line.size() < prefix.size() + 2 || line.back() != '\'' ||
      line[prefix.size()] != '\'')
    return std::nullopt;
  std::string_view value = line.substr(prefix.size() + 1, line.size() - prefix.size() - 2);
  if (!isPlain(value)) return std::nullopt;
  return value;
}

// Whether the edit only puts new values into the block of ours that ends
// the file, the old values and the new plain, the user's text the same and
// with no here-document in it. Then the new text parses wherever the old
// one did: the block's lines keep their shape, every character that changes
// is read as part of a word whatever state the user's text leaves the shell
// in, and only a here-document compares whole lines. The empty line that
// each install adds in front of the block means nothing to a parser.
bool swapsOnlyValuesAtTheEnd(std::string_view old, const StrippedExports& stripped,
                             std::string_view baseURL, std::string_view key) {
  if (stripped.firstDisabled != 0 || !isPlain(baseURL) || !isPlain(key) || !endsWith(old, "\n"))
    return false;
  std::string_view rest = old.substr(0, old.size() - 1);
  std::string_view lines[3];
  for (int i = 2; i >= 0; --i) {
    size_t start = rest.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    lines[i] = rest.substr(start);
    rest = rest.substr(0, start == 0 ? 0 : start - 1);
    if (start == 0 && i > 0) return false;
  }
  if (lines[0] != kExportsMarker || !plainValue(lines[1], kBaseURLExport) ||
      !plainValue(lines[2], kKeyExport))
    return false;
  size_t userText = static_cast<size_t>(lines[0].data() - old.data());
  // Nothing else of the file went: no other block, no line of the user's.
  if (stripped.text.size() != userText) return false;
  return !contains(old.substr(0, userText), "<<");
}

// A text of empty lines alone, as a file of ours leaves when its block goes.
bool onlyEmptyLines(const NewText& text) {
  for (auto piece : text.pieces())
    if (piece.find_first_not_of('\n') != std::string_view::npos) return false;
  return true;
}

// When the old text passed the shell's check, the new one must too. The new
// text goes first: the old one matters only when the new one fails, so a
// good edit costs one shell. A refusal names the line whose edit breaks the
// file: the last of the fewest edits, in file order, that do.
MaybeError checkStartupEdit(System& system, const std::string& path, std::string_view old,
                            const StrippedExports& stripped, Disable disable) {
  if (!stripped.changed() || onlyEmptyLines(stripped.text)) return std::nullopt;
  auto check = syntaxCheck(path);
  if (passes(system, check, stripped.text.str())) return std::nullopt;
  auto before = checkStatus(system, check, old);
  if (!before || *before != 0) return std::nullopt;

  StrippedExports::LineEdit breaking = stripped.edits.back();
  for (size_t made = 1; made < stripped.edits.size(); ++made) {
    if (!passes(system, check, stripExportLines(old, disable, made).text.str())) {
      breaking = stripped.edits[made - 1];
      break;
    }
  }
  Error error(path + ": line " + std::to_string(breaking.line) + ": " +
              (breaking.removed ? "removing" : "disabling") +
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

StrippedExports stripExportLines(std::string_view text, Disable disable, size_t limit) {
  StrippedExports result;
  // Every recognised line holds one of these; a text without any is kept
  // whole, with no need to read it line by line.
  if (!contains(text, "OPENAI_") && !contains(text, kMarkerName)) {
    result.text.keep(text);
    return result;
  }
  LineJoiner out(result.text, {});
  ShellLines shell;
  // After our marker, the export lines of the block: one of each at most.
  bool inBlock = false;
  bool blockHasURL = false;
  bool blockHasKey = false;
  size_t number = 0;
  auto edit = [&](bool removed) {
    if (result.edits.size() >= limit) return false;
    result.edits.push_back({number, removed});
    if (!removed && result.firstDisabled == 0) result.firstDisabled = number;
    return true;
  };
  // The lexer reads the text as it is written out: the state a line leaves
  // is that of the new text, so that stripping again changes nothing.
  auto keep = [&](std::string_view line) {
    shell.feed(line);
    out.keep(line);
  };
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) {
    ++number;
    // A here-document's lines and a string's are data, whatever they look
    // like.
    if (!shell.atCommandStart() || !mayBeginWithOneOf(line, "#e")) {
      inBlock = false;
      keep(line);
      continue;
    }
    auto trimmed = trim(line);
    if (trimmed == kExportsMarker) {
      if (!edit(true)) {
        keep(line);
        continue;
      }
      inBlock = true;
      blockHasURL = blockHasKey = false;
      continue;
    }
    bool isURL = startsWith(trimmed, kBaseURLExport);
    bool isKey = startsWith(trimmed, kKeyExport);
    if (inBlock && ((isURL && !blockHasURL) || (isKey && !blockHasKey))) {
      if (edit(true)) {
        (isURL ? blockHasURL : blockHasKey) = true;
        continue;
      }
    }
    inBlock = false;
    if ((isURL || isKey) && disable == Disable::yes && edit(false)) {
      size_t at = static_cast<size_t>(trimmed.data() - line.data());
      out.keepInserting(line, at, kDisabledPrefix);
      shell.feed(std::string(line.substr(0, at)) + std::string(kDisabledPrefix) +
                 std::string(line.substr(at)));
      continue;
    }
    keep(line);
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
    // A file that cannot be read may hold a key that would outlive the run.
    int code = current.error->code;
    if (code != ENOENT && code != ENOTDIR) return {{}, current.error};
    edit.action = FileEdit::Action::keep;
    return {std::move(edit), std::nullopt};
  }
  edit.old = current.value;
  StrippedExports stripped = stripExportLines(edit.old->view(), disable);
  if (!stripped.changed()) {
    edit.action = FileEdit::Action::keep;
    return {std::move(edit), std::nullopt};
  }
  if (auto err = checkStartupEdit(system, path, edit.old->view(), stripped, disable))
    return {{}, err};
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
    // What cannot be read is never written over: it may hold another key.
    if (code != ENOENT) return {{}, current.error};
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
  if (!swapsOnlyValuesAtTheEnd(edit.old->view(), stripped, baseURL, key)) {
    if (auto err = checkStartupEdit(system, path, edit.old->view(), stripped, Disable::yes))
      return {{}, err};
  }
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
