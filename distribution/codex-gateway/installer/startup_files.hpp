// Which shell startup files a run touches. The file the user's shell is
// taken to read (.zshrc, .bashrc or .profile) is the one -verify reads; the
// others make sure that every way a shell starts sees the exports: .zshenv
// for every zsh, bash's login file, fish's conf.d.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "system.hpp"

namespace installer {

struct StartupFiles {
  // .zshrc (in ZDOTDIR when that is set), .bashrc or .profile.
  std::string primary;
  // The POSIX files install writes, the primary first, in the order of the
  // "Wrote gateway exports to" lines.
  std::vector<std::string> written;
  // Every POSIX file that may hold a block of ours from this run or an
  // earlier one: install and uninstall take the block out of each.
  std::vector<std::string> candidates;
  // Fish's file, all ours: written when SHELL names fish, else removed.
  std::string fishFile;
  bool writesFish = false;
};

struct ShellEnvironment {
  std::string shell;          // SHELL
  std::string zdotdir;        // ZDOTDIR
  std::string xdgConfigHome;  // XDG_CONFIG_HOME
};

// A pure choice from the environment and from which files exist. A file
// reached under two names (.bash_profile a link to .profile) is one file:
// it is listed once, under the name the choice gave it first. `identify`
// says which names are one file; by default each name is a file of its own.
StartupFiles chooseStartupFiles(
    const ShellEnvironment& env, std::string_view home,
    const std::function<bool(const std::string&)>& exists,
    const std::function<std::string(const std::string&)>& identify = {});

// The same for this machine: its environment and its files.
StartupFiles startupFiles(const System& system, std::string_view home);

// The primary file alone.
std::string shellRC(const System& system, std::string_view home);

}  // namespace installer
