#include "codex_home_lines.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "paths.hpp"
#include "shell_lines.hpp"
#include "startup_files.hpp"
#include "text.hpp"

namespace installer {

namespace {

constexpr std::string_view kVariable = "CODEX_HOME";

// A word read up to where it ends, its value where it could be followed.
struct Word {
  std::optional<std::string> value;
  std::string_view rest;  // what follows the word
};

bool isNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// $HOME or ${HOME} at the start of `text`: how many bytes it takes, 0 for
// none. `braces`: the ${HOME} form counts.
size_t homeVariable(std::string_view text, bool braces) {
  if (braces && startsWith(text, "${HOME}")) return 7;
  if (startsWith(text, "$HOME") && (text.size() == 5 || !isNameChar(text[5]))) return 5;
  return 0;
}

// The word as a POSIX shell reads the value of an assignment: quotes
// taken out, the home folder where the value begins with it. A word that
// expands anything else, or that a quote or a backslash carries past the
// line's end, cannot be followed.
Word posixWord(std::string_view text, std::string_view home) {
  Word word;
  std::string value;
  size_t i = 0;
  auto fail = [&]() { return Word{std::nullopt, text.substr(i)}; };
  if (!text.empty() && text[0] == '~') {
    if (text.size() > 1 && text[1] != '/' &&
        std::string_view(" \t;&|<>").find(text[1]) == std::string_view::npos)
      return fail();  // another user's home
    value = home;
    i = 1;
  }
  while (i < text.size()) {
    char c = text[i];
    if (std::string_view(" \t;&|<>").find(c) != std::string_view::npos) break;
    bool atStart = i == 0;
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return fail();
      value += text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return fail();
        char d = text[i];
        if (d == '"') break;
        if (d == '\\') {
          if (i + 1 >= text.size()) return fail();
          char next = text[i + 1];
          if (std::string_view("$`\"\\").find(next) == std::string_view::npos) value += '\\';
          value += next;
          ++i;
        } else if (d == '$') {
          size_t taken = atStart && value.empty() ? homeVariable(text.substr(i), true) : 0;
          if (taken == 0) return fail();
          value += home;
          i += taken - 1;
        } else if (d == '`') {
          return fail();
        } else {
          value += d;
        }
        atStart = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return fail();  // the line goes on
      value += text[i + 1];
      i += 2;
    } else if (c == '$') {
      size_t taken = atStart ? homeVariable(text.substr(i), true) : 0;
      if (taken == 0) return fail();
      value += home;
      i += taken;
    } else if (std::string_view("`*?[()").find(c) != std::string_view::npos) {
      return fail();
    } else {
      value += c;
      ++i;
    }
  }
  word.value = std::move(value);
  word.rest = text.substr(i);
  return word;
}

// The word as fish reads it: quotes taken out ('…' keeps all but \\ and
// \', "…" all but \\, \" and \$), the home folder where it begins with
// $HOME, or with ~ where `text` begins a word of its own (where a # there
// begins a comment). An escape outside quotes, another variable, a command
// substitution, a wildcard or braces cannot be followed.
Word fishWord(std::string_view text, std::string_view home, bool wordStart) {
  Word word;
  std::string value;
  size_t i = 0;
  constexpr std::string_view kEnds = " \t;|&<>";
  auto fail = [&]() { return Word{std::nullopt, text.substr(i)}; };
  if (wordStart && !text.empty() && text[0] == '~') {
    if (text.size() > 1 && text[1] != '/' && kEnds.find(text[1]) == std::string_view::npos)
      return fail();
    value = home;
    i = 1;
  }
  if (wordStart && !text.empty() && text[0] == '#') return {std::string(), text};
  while (i < text.size()) {
    char c = text[i];
    if (kEnds.find(c) != std::string_view::npos) break;
    bool atStart = i == 0;
    if (c == '\'' || c == '"') {
      std::string_view escapes = c == '\'' ? "\\'" : "\\\"$";
      for (++i;; ++i) {
        if (i >= text.size()) return fail();
        char d = text[i];
        if (d == c) break;
        if (d == '\\' && i + 1 < text.size() &&
            escapes.find(text[i + 1]) != std::string_view::npos) {
          value += text[++i];
        } else if (c == '"' && d == '$') {
          size_t taken = atStart && value.empty() ? homeVariable(text.substr(i), false) : 0;
          if (taken == 0 || (i + taken < text.size() && text[i + taken] == '[')) return fail();
          value += home;
          i += taken - 1;
        } else {
          value += d;
        }
        atStart = false;
      }
      ++i;
    } else if (c == '$') {
      size_t taken = atStart ? homeVariable(text.substr(i), false) : 0;
      if (taken == 0 || (i + taken < text.size() && text[i + taken] == '[')) return fail();
      value += home;
      i += taken;
    } else if (std::string_view("\\*?{}()[]").find(c) != std::string_view::npos) {
      return fail();
    } else {
      value += c;
      ++i;
    }
  }
  word.value = std::move(value);
  word.rest = text.substr(i);
  return word;
}

// Where a value leads: Codex takes an empty CODEX_HOME for none, and reads
// a relative one from wherever it was started.
std::optional<std::string> folderOf(const std::optional<std::string>& value,
                                    std::string_view home) {
  if (!value) return std::nullopt;
  if (value->empty()) return joinPath({home, ".codex"});
  if ((*value)[0] != '/') return std::nullopt;
  return cleanPath(*value);
}

// `export CODEX_HOME` alone, or before other names or the line's end.
bool exportsTheVariable(std::string_view line) {
  constexpr std::string_view kExport = "export CODEX_HOME";
  if (!startsWith(line, kExport)) return false;
  std::string_view rest = line.substr(kExport.size());
  return rest.empty() || std::string_view(" \t;#&|").find(rest[0]) != std::string_view::npos;
}

// What follows an assignment when it stands as a command of its own, not
// in front of one that it is given to.
bool standsAlone(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest[0] == '#' || rest[0] == ';' || startsWith(rest, "&&") ||
         startsWith(rest, "||");
}

}  // namespace

std::vector<CodexHomeLine> posixCodexHome(std::string_view text, std::string_view home) {
  NewText whole;
  whole.keep(text);
  return posixCodexHome(whole, home);
}

std::vector<CodexHomeLine> posixCodexHome(const NewText& text, std::string_view home) {
  std::vector<CodexHomeLine> found;
  if (!holds(text, kVariable)) return found;
  const std::string exportPrefix = "export " + std::string(kVariable) + "=";
  const std::string assignPrefix = std::string(kVariable) + "=";
  // Assignments that an export is still to make Codex see.
  std::vector<CodexHomeLine> assigned;
  ShellLines shell;
  NewTextLines reader(text);
  size_t number = 0;
  for (std::string_view line; reader.next(line);) {
    ++number;
    bool command = shell.atCommandStart();
    shell.feed(line);
    if (!command) continue;
    std::string_view trimmed = trim(line);
    if (startsWith(trimmed, exportPrefix)) {
      Word word = posixWord(trimmed.substr(exportPrefix.size()), home);
      found.push_back({number, folderOf(word.value, home)});
    } else if (startsWith(trimmed, assignPrefix)) {
      Word word = posixWord(trimmed.substr(assignPrefix.size()), home);
      if (word.value && !standsAlone(word.rest)) continue;
      CodexHomeLine set{number, folderOf(word.value, home)};
      std::string_view after = trim(word.rest);
      size_t separator = startsWith(after, ";") ? 1 : startsWith(after, "&&") ? 2 : 0;
      if (word.value && separator > 0 && exportsTheVariable(trim(after.substr(separator))))
        found.push_back(set);
      else
        assigned.push_back(set);
    } else if (exportsTheVariable(trimmed)) {
      found.insert(found.end(), assigned.begin(), assigned.end());
      assigned.clear();
    }
  }
  std::sort(found.begin(), found.end(),
            [](const CodexHomeLine& a, const CodexHomeLine& b) { return a.line < b.line; });
  return found;
}

std::vector<CodexHomeLine> fishCodexHome(std::string_view text, std::string_view home) {
  NewText whole;
  whole.keep(text);
  return fishCodexHome(whole, home);
}

std::vector<CodexHomeLine> fishCodexHome(const NewText& text, std::string_view home) {
  std::vector<CodexHomeLine> found;
  if (!holds(text, kVariable)) return found;
  const std::string name = " " + std::string(kVariable) + " ";
  const std::string exportPrefix = "export " + std::string(kVariable) + "=";
  NewTextLines reader(text);
  size_t number = 0;
  for (std::string_view line; reader.next(line);) {
    ++number;
    std::string_view trimmed = trim(line);
    std::optional<Word> word;
    for (std::string_view set :
         {"set -gx", "set -x", "set -Ux", "set --global --export", "set --export --global"}) {
      std::string prefix = std::string(set) + name;
      if (startsWith(trimmed, prefix))
        word = fishWord(trim(trimmed.substr(prefix.size())), home, true);
    }
    // fish's export takes the whole NAME=VALUE as one word: a ~ after the
    // = is no home folder.
    if (startsWith(trimmed, exportPrefix))
      word = fishWord(trimmed.substr(exportPrefix.size()), home, false);
    if (!word) continue;
    std::string_view rest = trim(word->rest);
    // A second word makes it a list.
    if (!rest.empty() && std::string_view(";#&|").find(rest[0]) == std::string_view::npos)
      word->value.reset();
    found.push_back({number, folderOf(word->value, home)});
  }
  return found;
}

namespace {

// A value as fish keeps it in fish_variables, its escapes undone: \xHH
// for a byte, \uHHHH and \UHHHHHHHH for a character; none for a list of
// more than one item (parted by \x1e) or an escape fish does not write.
// An empty list (\x1d) is exported empty.
std::optional<std::string> fishUniversalValue(std::string_view text) {
  if (text == "\\x1d") return std::string();
  std::string value;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      value += text[i++];
      continue;
    }
    char kind = i + 1 < text.size() ? text[i + 1] : '\0';
    size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > text.size()) return std::nullopt;
    std::string_view hex = text.substr(i + 2, digits);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      return std::nullopt;
    long code = std::stol(std::string(hex), nullptr, 16);
    if (kind == 'x') {
      if (code == 0x1e) return std::nullopt;
      value += static_cast<char>(code);
    } else {
      utf8proc_uint8_t bytes[4];
      utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), bytes);
      if (n <= 0) return std::nullopt;
      value.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    i += 2 + digits;
  }
  return value;
}

}  // namespace

std::vector<CodexHomeLine> fishUniversalCodexHome(const NewText& text, std::string_view home) {
  std::vector<CodexHomeLine> found;
  if (!holds(text, kVariable)) return found;
  NewTextLines reader(text);
  size_t number = 0;
  for (std::string_view line; reader.next(line);) {
    ++number;
    if (!startsWith(line, "SETUVAR ")) continue;
    std::string_view rest = line.substr(8);
    bool exported = false;
    while (startsWith(rest, "--")) {
      size_t end = rest.find(' ');
      if (end == std::string_view::npos) break;
      exported |= rest.substr(0, end) == "--export";
      rest = rest.substr(end + 1);
    }
    const std::string name = std::string(kVariable) + ":";
    if (!exported || !startsWith(rest, name)) continue;
    found.push_back({number, folderOf(fishUniversalValue(rest.substr(name.size())), home)});
  }
  return found;
}

std::vector<CodexHomeSetting> codexHomeElsewhere(const System& system, const StartupFiles& files,
                                                 std::string_view home, std::string_view folder,
                                                 const TextAt& textAt) {
  std::vector<CodexHomeSetting> elsewhere;
  if (!system.hasShellStartupFiles()) return elsewhere;
  const std::string runs = cleanPath(folder);
  auto take = [&](const std::string& path, auto read) {
    auto text = textAt(path);
    if (!text) return;
    for (const auto& at : read(text->text, home))
      if (at.folder != runs) elsewhere.push_back({path, at});
  };
  auto posix = [](const NewText& text, std::string_view in) { return posixCodexHome(text, in); };
  auto fish = [](const NewText& text, std::string_view in) { return fishCodexHome(text, in); };
  auto universal = [](const NewText& text, std::string_view in) {
    return fishUniversalCodexHome(text, in);
  };
  for (const auto& path : files.candidates) take(path, posix);
  const std::string confD = dirName(files.fishFile);
  const std::string universals = joinPath({dirName(confD), "fish_variables"});
  std::vector<std::string> fishFiles{joinPath({dirName(confD), "config.fish"}), files.fishFile,
                                     universals};
  for (const auto& name : system.listDir(confD)) {
    std::string path = joinPath({confD, name});
    if (endsWith(name, ".fish") && path != files.fishFile) fishFiles.push_back(path);
  }
  std::sort(fishFiles.begin(), fishFiles.end());
  for (const auto& path : fishFiles) {
    if (path == universals)
      take(path, universal);
    else
      take(path, fish);
  }
  return elsewhere;
}

std::vector<CodexHomeSetting> codexHomeElsewhere(System& system, std::string_view home,
                                                 std::string_view folder) {
  if (!system.hasShellStartupFiles()) return {};
  return codexHomeElsewhere(system, startupFiles(system, home), home, folder,
                            [&](const std::string& path) -> std::optional<FileText> {
                              auto read = system.readFile(path);
                              if (!read.ok()) return std::nullopt;
                              FileText file{{}, read.value};
                              file.text.keep(file.bytes->view());
                              return file;
                            });
}

namespace {

std::string settingAt(const CodexHomeSetting& setting) {
  return setting.file + ": line " + std::to_string(setting.at.line) + " sets CODEX_HOME to ";
}

std::string cannotFollow(const CodexHomeSetting& setting) {
  return "Note: " + settingAt(setting) + "a value the installer cannot follow";
}

}  // namespace

std::string codexHomeNote(const CodexHomeSetting& setting) {
  if (!setting.at.folder) return cannotFollow(setting);
  const std::string& folder = *setting.at.folder;
  return "Note: " + settingAt(setting) + folder + ": Codex started from that shell reads " +
         joinPath({folder, "config.toml"}) + "; run the installer again with CODEX_HOME=" + folder;
}

std::string codexHomeVerifyLine(const CodexHomeSetting& setting) {
  if (!setting.at.folder) return cannotFollow(setting);
  return "FAIL: " + settingAt(setting) + *setting.at.folder +
         ": Codex started from that shell does not read this configuration.";
}

}  // namespace installer
