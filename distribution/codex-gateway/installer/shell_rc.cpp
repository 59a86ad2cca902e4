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

// The block of ours that a text ends with, its values plain: the offset of
// its marker line; none otherwise.
std::optional<size_t> plainBlockAtTheEnd(std::string_view old) {
  if (!endsWith(old, "\n")) return std::nullopt;
  std::string_view rest = old.substr(0, old.size() - 1);
  std::string_view lines[3];
  for (int i = 2; i >= 0; --i) {
    size_t start = rest.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    lines[i] = rest.substr(start);
    rest = rest.substr(0, start == 0 ? 0 : start - 1);
    if (start == 0 && i > 0) return std::nullopt;
  }
  if (lines[0] != kExportsMarker || !plainValue(lines[1], kBaseURLExport) ||
      !plainValue(lines[2], kKeyExport))
    return std::nullopt;
  return static_cast<size_t>(lines[0].data() - old.data());
}

// Whether the edit only puts new values into the block of ours that ends
// the file, the old values and the new plain, the user's text the same and
// with no here-document in it. Then the new text parses wherever the old
// one did: the block's lines keep their shape, every character that changes
// is read as part of a word whatever state the user's text leaves the shell
// in, and only a here-document compares whole lines. The empty line that
// goes and comes with the block means nothing to a parser.
bool swapsOnlyValuesAtTheEnd(std::string_view old, const StrippedExports& stripped,
                             std::string_view baseURL, std::string_view key) {
  if (stripped.firstDisabled != 0 || !isPlain(baseURL) || !isPlain(key)) return false;
  auto marker = plainBlockAtTheEnd(old);
  // Nothing else of the file went: no other block, no line of the user's;
  // the one byte before the marker is the block's own line end.
  if (!marker || *marker == 0 || stripped.text.size() + 1 != *marker) return false;
  return !contains(old.substr(0, *marker), "<<");
}

// The same for the block that begins a .bashrc: there the shell starts
// reading, and the user's text after it is the same bytes.
bool swapsOnlyValuesAtTheStart(std::string_view old, const StrippedExports& stripped,
                               std::string_view baseURL, std::string_view key) {
  if (stripped.firstDisabled != 0 || stripped.edits.size() != 3 || !isPlain(baseURL) ||
      !isPlain(key))
    return false;
  std::string_view lines[3];
  std::string_view rest = old;
  for (auto& line : lines) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (lines[0] != kExportsMarker || !plainValue(lines[1], kBaseURLExport) ||
      !plainValue(lines[2], kKeyExport))
    return false;
  if (startsWith(rest, "\n")) rest.remove_prefix(1);
  return stripped.text.size() == rest.size();
}

// Whether a line read where a command starts surely leaves the shell in
// the state it found: nothing in it opens more than single quotes, and
// those pair up. Spares a second reading of nearly every export disabled.
bool closesOnItsLine(std::string_view line) {
  size_t quotes = 0;
  for (char c : line) {
    switch (c) {
    case '\'':
      ++quotes;
      break;
    case '"':
    case '`':
    case '\\':
    case '$':
    case '<':
    case '(':
    case ')':
      return false;
    default:
      break;
    }
  }
  return quotes % 2 == 0;
}

// A text of empty lines alone, as a file of ours leaves when its block goes.
bool onlyEmptyLines(const NewText& text) {
  for (auto piece : text.pieces())
    if (piece.find_first_not_of('\n') != std::string_view::npos) return false;
  return true;
}

Error refusal(const std::string& path, StrippedExports::LineEdit breaking) {
  Error error(path + ": line " + std::to_string(breaking.line) + ": " +
              (breaking.removed ? "removing" : "disabling") +
              " this line would break the file; change it by hand and run again");
  error.refused = true;
  return error;
}

// When the old text passed the shell's check, the new one must too. The new
// text goes first: the old one matters only when the new one fails, so a
// good edit costs one shell. A refusal names the line whose edit breaks the
// file: the last of the fewest edits, in file order, that do. A line
// disabled that would make the shell read a line after it the other way
// round, code as data or data as code, breaks the file even where the
// quotes happen to pair up again; where it changes how a line of the
// user's is read, also where the file did not pass the check before: a
// marker in the user's string would then be taken for ours and deleted.
MaybeError checkStartupEdit(System& system, const std::string& path, std::string_view old,
                            const StrippedExports& stripped, UserExports users) {
  if (!stripped.changed() || onlyEmptyLines(stripped.text)) return std::nullopt;
  if (stripped.misreadsUserLine != 0) return refusal(path, {stripped.misreadsUserLine, false});
  auto check = syntaxCheck(path);
  bool misread = stripped.changesLaterLines != 0;
  if (!misread && passes(system, check, stripped.text.str())) return std::nullopt;
  auto before = checkStatus(system, check, old);
  if (!before || *before != 0) return std::nullopt;

  if (misread) return refusal(path, {stripped.changesLaterLines, false});
  StrippedExports::LineEdit breaking = stripped.edits.back();
  for (size_t made = 1; made < stripped.edits.size(); ++made) {
    if (!passes(system, check, stripExportLines(old, users, made).text.str())) {
      breaking = stripped.edits[made - 1];
      break;
    }
  }
  return refusal(path, breaking);
}

// Uninstall's strip: the block out (refused where that alone would break
// the file), then the lines install disabled given back, all at once where
// the shell takes that, else one by one in file order, each one it refuses
// left disabled.
Result<StrippedExports> stripGivingBack(System& system, const std::string& path,
                                        std::string_view old) {
  StrippedExports stripped = stripExportLines(old, UserExports::giveBack);
  if (stripped.givenBack.empty()) {
    if (auto err = checkStartupEdit(system, path, old, stripped, UserExports::keep))
      return {{}, err};
    return {std::move(stripped), std::nullopt};
  }
  auto check = syntaxCheck(path);
  if (passes(system, check, stripped.text.str())) return {std::move(stripped), std::nullopt};
  auto before = checkStatus(system, check, old);
  if (!before || *before != 0) return {std::move(stripped), std::nullopt};
  std::set<size_t> leave(stripped.givenBack.begin(), stripped.givenBack.end());
  StrippedExports blockOnly = stripExportLines(old, UserExports::giveBack, SIZE_MAX, leave);
  if (auto err = checkStartupEdit(system, path, old, blockOnly, UserExports::keep))
    return {{}, err};
  for (size_t line : std::vector<size_t>(leave.begin(), leave.end())) {
    leave.erase(line);
    if (!passes(system, check,
                stripExportLines(old, UserExports::giveBack, SIZE_MAX, leave).text.str()))
      leave.insert(line);
  }
  return {stripExportLines(old, UserExports::giveBack, SIZE_MAX, leave), std::nullopt};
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

namespace {

std::string exportsLines(std::string_view baseURL, std::string_view key) {
  std::string block(kExportsMarker);
  block += '\n';
  block += kBaseURLExport;
  block += shellQuote(baseURL) + "\n";
  block += kKeyExport;
  block += shellQuote(key) + "\n";
  return block;
}

}  // namespace

std::string exportsBlock(std::string_view baseURL, std::string_view key) {
  std::string block = "\n";
  block += exportsLines(baseURL, key);
  return block;
}

bool lastLineContinues(const NewText& text) {
  // Only a text that ends with a backslash can; no other needs reading.
  if (text.empty() || !endsWith(text.pieces().back(), "\\")) return false;
  std::string whole = text.str();
  ShellLines shell;
  LineReader reader(whole);
  for (std::string_view line; reader.next(line);) shell.feed(line);
  return shell.continues();
}

size_t openedAtTheEnd(std::string_view text) {
  // Nothing else opens a here-document, a string, ${…} or $((…)): a text
  // without any of them needs no reading.
  if (text.find('\'') == std::string_view::npos && text.find('"') == std::string_view::npos &&
      !contains(text, "<<") && !contains(text, "((") && !contains(text, "${"))
    return 0;
  ShellLines shell;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) shell.feed(line);
  return shell.openedOn();
}

std::string exportsBlockAfter(const NewText& text, std::string_view baseURL, std::string_view key) {
  // `echo a\` then the marker would be one command, `echo a# vorlhub…`:
  // an empty line between ends the user's.
  std::string block = lastLineContinues(text) ? "\n" : "";
  block += exportsBlock(baseURL, key);
  return block;
}

NewText bashrcWithBlock(const NewText& rest, std::string_view baseURL, std::string_view key) {
  NewText text;
  text.add(exportsLines(baseURL, key) + (rest.empty() ? "" : "\n"));
  for (auto piece : rest.pieces()) text.keep(piece);
  return text;
}

StrippedExports stripExportLines(std::string_view text, UserExports users, size_t limit,
                                 const std::set<size_t>& leaveDisabled) {
  StrippedExports result;
  // Every recognised line holds one of these; a text without any is kept
  // whole, with no need to read it line by line.
  if (!containsAnyOf(text, {"OPENAI_", kMarkerName})) {
    result.text.keep(text);
    return result;
  }
  LineJoiner out(result.text, {});
  ShellLines shell;
  // After our marker, the export lines of the block: one of each at most.
  bool inBlock = false;
  bool blockHasURL = false;
  bool blockHasKey = false;
  // The block began the file (in .bashrc), or took the empty line before it.
  bool blockFirst = false;
  std::optional<std::string_view> tookLineBefore;
  // An exactly empty line, kept back until the next line says whether it
  // is the one install put before a block. The lexer reads it at once: on
  // a line that a backslash continued, it ends that command.
  std::optional<std::string_view> heldEmpty;
  bool heldContinued = false;
  bool tookContinued = false;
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
    shell.feed(line, number);
    out.keep(line);
  };
  auto release = [&] {
    if (heldEmpty) out.keep(*heldEmpty);
    heldEmpty.reset();
  };
  auto atEnd = [&](std::string_view line) {
    return line.data() + line.size() == text.data() + text.size();
  };
  // The old text as it stands, read beside the new one from a line
  // disabled until the two readings meet again.
  ShellLines asItStands;
  bool apart = false;
  size_t apartSince = 0;
  auto strip = [&](std::string_view line) {
    bool command = shell.atCommandStart();
    // Our marker on a line that a backslash continued is ours too: the
    // install before this one appended it there.
    bool continued = shell.continues();
    auto trimmed = trim(line);
    bool isURL = command && startsWith(trimmed, kBaseURLExport);
    bool isKey = command && startsWith(trimmed, kKeyExport);
    if (inBlock) {
      // The block's lines go unread, so each of them stands where its
      // marker did.
      isURL = startsWith(trimmed, kBaseURLExport);
      isKey = startsWith(trimmed, kKeyExport);
      if ((isURL && !blockHasURL) || (isKey && !blockHasKey)) {
        if (edit(true)) {
          (isURL ? blockHasURL : blockHasKey) = true;
          return;
        }
      }
      inBlock = false;
      // What install put with the block goes with it: the empty line after
      // a block that begins the file, or, for one appended to a file
      // without a final line end, that line end.
      bool fileEnd = line.empty() && atEnd(line);
      if (line.empty() && !fileEnd && blockFirst) return;
      if (fileEnd && !tookLineBefore && number > 1 && !blockFirst) return;
      // The empty line that ended a continued command still has to, where
      // lines of the user's follow.
      if (tookContinued && !fileEnd) out.keep(*tookLineBefore);
    }
    // A here-document's lines and a string's are data, whatever they look
    // like.
    if ((!command && !continued) || !mayBeginWithOneOf(line, "#e:")) {
      release();
      keep(line);
      return;
    }
    if (line.empty() && !atEnd(line)) {
      release();
      shell.feed(line, number);
      heldEmpty = line;
      heldContinued = continued;
      return;
    }
    if (trimmed == kExportsMarker && edit(true)) {
      tookLineBefore = heldEmpty;
      tookContinued = heldEmpty.has_value() && heldContinued;
      blockFirst = number == 1;
      heldEmpty.reset();
      inBlock = true;
      blockHasURL = blockHasKey = false;
      return;
    }
    release();
    if ((isURL || isKey) && users == UserExports::disable && edit(false)) {
      if (!apart && !closesOnItsLine(line)) {
        asItStands = shell;
        apart = true;
        apartSince = number;
      }
      size_t at = static_cast<size_t>(trimmed.data() - line.data());
      out.keepInserting(line, at, kDisabledPrefix);
      shell.feed(std::string(line.substr(0, at)) + std::string(kDisabledPrefix) +
                     std::string(line.substr(at)),
                 number);
      return;
    }
    // The lines to give back are chosen on the text as it stands, where a
    // disabled line is a comment: giving one back, even one that opens a
    // quote, changes nothing for the lines after it.
    if (command && users == UserExports::giveBack && startsWith(trimmed, kDisabledPrefix)) {
      size_t at = static_cast<size_t>(trimmed.data() - line.data());
      shell.feed(line, number);
      if (leaveDisabled.count(number) == 0) {
        result.givenBack.push_back(number);
        out.keepCutting(line, at, kDisabledPrefix.size());
      } else {
        out.keep(line);
        result.leftDisabled.push_back(out.lines());
      }
      return;
    }
    keep(line);
  };
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) {
    ++number;
    size_t edits = result.edits.size();
    bool alike = !apart || (asItStands.atCommandStart() == shell.atCommandStart() &&
                            asItStands.continues() == shell.continues());
    strip(line);
    if (!apart) continue;
    // A line disabled stands where a command starts, whatever it was.
    bool disabled = result.edits.size() > edits && !result.edits.back().removed;
    if (!alike && !disabled) {
      if (result.changesLaterLines == 0) result.changesLaterLines = apartSince;
      // An empty line means nothing either way.
      if (result.misreadsUserLine == 0 && !trim(line).empty()) result.misreadsUserLine = apartSince;
    }
    asItStands.feed(line, number);
    apart = !(asItStands == shell);
  }
  if (apart && result.changesLaterLines == 0) result.changesLaterLines = apartSince;
  release();
  result.endOpenedOn = shell.openedOn();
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

// The file's bytes for an edit: a file that cannot be read may hold a key
// that would outlive the run, and is never written over.
Result<Bytes> readStartupFile(System& system, const std::string& path) {
  auto current = system.readFile(path);
  if (current.ok()) return current;
  int code = current.error->code;
  if (code == EISDIR) return {nullptr, systemError("open", path, code)};
  if (code == ENOENT || code == ENOTDIR) return {nullptr, std::nullopt};
  return current;
}

// A startup file's edit: `strip` makes its new text from the old one, or
// says why it must not; a file that is not there is left so.
template <typename Strip>
Result<FileEdit> strippedEdit(System& system, const std::string& path, Strip strip) {
  FileEdit edit;
  edit.path = path;
  edit.action = FileEdit::Action::keep;
  auto old = readStartupFile(system, path);
  if (!old.ok()) return {{}, old.error};
  if (!old.value) return {std::move(edit), std::nullopt};
  edit.old = old.value;
  Result<StrippedExports> stripped = strip(edit.old->view());
  if (!stripped.ok()) return {{}, stripped.error};
  // A line left disabled is named also where nothing else changes.
  for (size_t line : stripped.value.leftDisabled)
    edit.notes.push_back(path + ": line " + std::to_string(line) +
                         " left disabled: giving it back would break the file");
  if (!stripped.value.changed()) return {std::move(edit), std::nullopt};
  edit.action = FileEdit::Action::rewrite;
  edit.text = std::move(stripped.value.text);
  return {std::move(edit), std::nullopt};
}

}  // namespace

Result<FileEdit> stripExports(System& system, const std::string& path) {
  return strippedEdit(system, path,
                      [&](std::string_view old) { return stripGivingBack(system, path, old); });
}

Result<FileEdit> stripBlock(System& system, const std::string& path) {
  return strippedEdit(system, path, [&](std::string_view old) -> Result<StrippedExports> {
    StrippedExports stripped = stripExportLines(old, UserExports::keep);
    if (auto err = checkStartupEdit(system, path, old, stripped, UserExports::keep))
      return {{}, err};
    return {std::move(stripped), std::nullopt};
  });
}

namespace {

// Reading a text to its end costs a pass of the lexer over all of it:
// beyond this, as for config.toml's check, the block is appended unread.
constexpr size_t kLargestReadToTheEnd = 1 << 20;

// Appended where the text ends inside a here-document's body or a quoted
// string, the block would be their text: no shell would run it, and the
// uninstall, which leaves data as it is, would leave it with the key.
MaybeError endsInsideData(const std::string& path, std::string_view old,
                          const StrippedExports& stripped) {
  if (old.size() > kLargestReadToTheEnd) return std::nullopt;
  size_t opened = stripped.endOpenedOn ? *stripped.endOpenedOn : openedAtTheEnd(old);
  if (opened == 0) return std::nullopt;
  Error error(path + ": line " + std::to_string(opened) +
              ": the file ends inside a here-document or quoted string that this line opens, "
              "where the exports would never run; close it and run again");
  error.refused = true;
  return error;
}

}  // namespace

Result<FileEdit> writeExports(System& system, const std::string& path, std::string_view baseURL,
                              std::string_view key) {
  FileEdit edit;
  edit.path = path;
  edit.folder = dirName(path);  // ZDOTDIR may not exist yet
  // Debian's and Ubuntu's .bashrc return near the top for a shell that is
  // not interactive (ssh host command): the block goes before that.
  bool first = path.substr(path.rfind('/') + 1) == ".bashrc";
  auto old = readStartupFile(system, path);
  if (!old.ok()) return {{}, old.error};
  if (!old.value) {
    NewText none;
    if (first)
      edit.text = bashrcWithBlock(none, baseURL, key);
    else
      edit.text.add(exportsBlock(baseURL, key));
    return {std::move(edit), std::nullopt};
  }
  edit.old = old.value;
  std::string_view before = edit.old->view();
  StrippedExports stripped = stripExportLines(before);
  if (!stripped.changed() && !first) {
    if (auto err = endsInsideData(path, before, stripped)) return {{}, err};
    // Nothing before the end changes.
    edit.action = FileEdit::Action::append;
    edit.text.add(exportsBlockAfter(stripped.text, baseURL, key));
    return {std::move(edit), std::nullopt};
  }
  bool swapOnly = first ? swapsOnlyValuesAtTheStart(before, stripped, baseURL, key)
                        : swapsOnlyValuesAtTheEnd(before, stripped, baseURL, key);
  if (!swapOnly) {
    if (auto err = checkStartupEdit(system, path, before, stripped, UserExports::disable))
      return {{}, err};
  }
  if (first) {
    edit.text = bashrcWithBlock(stripped.text, baseURL, key);
  } else {
    if (auto err = endsInsideData(path, before, stripped)) return {{}, err};
    std::string block = exportsBlockAfter(stripped.text, baseURL, key);
    edit.text = std::move(stripped.text);
    edit.text.add(std::move(block));
  }
  return {std::move(edit), std::nullopt};
}

RCValues readFromRC(System& system, const std::string& path) {
  auto text = system.readFile(path);
  if (!text.ok()) return {};
  return exportsFrom(text.value->view());
}

}  // namespace installer
