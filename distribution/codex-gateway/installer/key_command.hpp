// The command Codex runs for the tenant key, as a model provider's auth
// command: it prints the key of the key file beside config.toml, in
// $CODEX_HOME or the home folder's .codex, whichever Codex reads. Codex
// runs it directly, without a shell of its own, and again after a 401.
#pragma once

#include <string>
#include <vector>

namespace installer {

struct KeyCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const KeyCommand&) const = default;
};

// /bin/sh, which every system with a POSIX shell has (and every Mac that a
// configuration profile reaches).
KeyCommand shKeyCommand();

// cmd.exe, which every Windows has. Codex quotes each argument by the
// Microsoft C rules (a quotation mark becomes \"), which cmd.exe does not
// read: the command holds no quotation mark, and the folders, which may
// hold spaces, parentheses or ampersands, are read through delayed
// expansion, after cmd.exe has parsed the line.
KeyCommand cmdKeyCommand();

}  // namespace installer
