// A file that holds the tenant key inside a git work tree (a dotfiles
// repository that .bashrc links into, a home kept in git) is one commit
// and a push from public: the install says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "system.hpp"

namespace installer {

// Whether -codex-only would keep the key out of the file: true for the
// startup files and the other stores of the environment, not for the key
// file, which Codex itself reads.
enum class CodexOnlyAvoids { yes, no };

struct KeyHolder {
  std::string path;
  CodexOnlyAvoids avoids;
};

// The top of the work tree that holds each file, as git finds it: the
// nearest folder at or above the file's own, its links followed, that
// holds a .git (a folder, or a file that names one elsewhere), looking no
// further than the first mount point; none outside one. The files of a
// run share their folders: each is looked at once.
std::vector<std::optional<std::string>> gitWorkTrees(const System& system,
                                                     const std::vector<std::string>& paths);

// The Notes for the files that hold the key and lie in a work tree, in
// order, each with its line end.
std::string gitNotes(const System& system, const std::vector<KeyHolder>& holders);

}  // namespace installer
