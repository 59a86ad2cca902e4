// A file that holds the tenant key inside a git work tree (a dotfiles
// repository that .bashrc links into, a home kept in git) is one commit
// and a push from public: the install says so.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "system.hpp"

namespace installer {

// The top of the work tree that holds the file, as git finds it: the
// nearest folder at or above the file's own, its links followed, that
// holds a .git (a folder, or a file that names one elsewhere), looking no
// further than the first mount point. None outside one.
std::optional<std::string> gitWorkTree(const System& system, const std::string& path);
// The same, for the files of one run, which share their folders: each
// folder's .git is looked for once (`seen`: whether a folder holds one).
std::optional<std::string> gitWorkTree(const System& system, const std::string& path,
                                       std::map<std::string, bool>& seen);

// Whether -codex-only would keep the key out of the file: true for the
// startup files and the other stores of the environment, not for the key
// file, which Codex itself reads.
enum class CodexOnlyAvoids { yes, no };

// The Note for a file that holds the key and lies in a work tree, with its
// line end; empty elsewhere.
std::string gitNote(const System& system, const std::string& path, CodexOnlyAvoids avoids,
                    std::map<std::string, bool>& seen);

}  // namespace installer
