// The lines of a user's shell startup files that export CODEX_HOME: Codex
// started from such a shell reads the folder they name, not the one the
// installer wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
std::vector<CodexHomeLine> posixCodexHome(std::string_view text, std::string_view home);
// A fish script, line by line: `set -gx CODEX_HOME …` and its spellings,
// and fish's own `export CODEX_HOME=…`.
std::vector<CodexHomeLine> fishCodexHome(std::string_view text, std::string_view home);

struct CodexHomeSetting {
  std::string file;
  CodexHomeLine at;
};

// Every such line that leads elsewhere than `folder`, the folder the run
// writes: the POSIX startup files that exist, whatever the user's shell,
// then fish's config.fish and conf.d files, in the order of their names;
// none on a system without them (System::hasShellStartupFiles).
std::vector<CodexHomeSetting> codexHomeElsewhere(System& system, std::string_view home,
                                                 std::string_view folder);

// What an install says of one, and what -verify says.
std::string codexHomeNote(const CodexHomeSetting& setting);
std::string codexHomeVerifyLine(const CodexHomeSetting& setting);

}  // namespace installer
