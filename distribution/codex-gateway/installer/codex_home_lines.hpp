// The lines of a user's shell startup files that export CODEX_HOME: Codex
// started from such a shell reads the folder they name, not the one the
// installer wrote.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "new_text.hpp"
#include "startup_files.hpp"
#include "system.hpp"

namespace installer {

struct CodexHomeLine {
  size_t line = 0;  // counted from 1
  // The folder, cleaned, where the shell reads the value as a literal word
  // or one that begins with the home folder ($HOME, ${HOME}, ~); none where
  // it reads it some other way.
  std::optional<std::string> folder;
};

// A POSIX shell's script, where a command could start: `export
// CODEX_HOME=…`, or `CODEX_HOME=…` that `export CODEX_HOME` follows.
std::vector<CodexHomeLine> posixCodexHome(const NewText& text, std::string_view home);
std::vector<CodexHomeLine> posixCodexHome(std::string_view text, std::string_view home);
// A fish script, line by line: `set -gx CODEX_HOME …` and its spellings,
// and fish's own `export CODEX_HOME=…`.
std::vector<CodexHomeLine> fishCodexHome(const NewText& text, std::string_view home);
std::vector<CodexHomeLine> fishCodexHome(std::string_view text, std::string_view home);

// fish's universal variables (fish_variables): `set -Ux CODEX_HOME …`,
// typed once, leaves `SETUVAR --export CODEX_HOME:…` there, and every fish
// exports it from then on.
std::vector<CodexHomeLine> fishUniversalCodexHome(const NewText& text, std::string_view home);

struct CodexHomeSetting {
  std::string file;
  CodexHomeLine at;
};

// A file's text, and the bytes it points into, held for as long as it.
struct FileText {
  NewText text;
  Bytes bytes;
};

// What stands at a path: the file's text, or none where there is no file
// (or none that can be read).
using TextAt = std::function<std::optional<FileText>(const std::string& path)>;

// Every such line that leads elsewhere than `folder`, the folder the run
// writes: the POSIX startup files of `files` that exist, whatever the
// user's shell, then fish's config.fish and conf.d files (fish's file of
// ours among them) and its fish_variables, in the order of their names,
// each file's text as `textAt` has it; none on a system without them
// (System::hasShellStartupFiles).
std::vector<CodexHomeSetting> codexHomeElsewhere(const System& system, const StartupFiles& files,
                                                 std::string_view home, std::string_view folder,
                                                 const TextAt& textAt);
// The same for the files on the disk.
std::vector<CodexHomeSetting> codexHomeElsewhere(System& system, std::string_view home,
                                                 std::string_view folder);

// What an install says of one, and what -verify says.
std::string codexHomeNote(const CodexHomeSetting& setting);
std::string codexHomeVerifyLine(const CodexHomeSetting& setting);

}  // namespace installer
