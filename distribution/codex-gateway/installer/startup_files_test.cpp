#include "startup_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace installer;

TEST(StartupFiles, FollowShellThenWhatExists) {
  struct Case {
    std::string shell, zdotdir;
    std::set<std::string> present;
    std::vector<std::string> written;  // the primary first
  } cases[] = {
      {"/bin/zsh", "", {}, {"/h/.zshrc", "/h/.zshenv"}},
      {"/bin/bash", "", {}, {"/h/.bashrc", "/h/.profile"}},
      // A .zshrc wins, and bash still gets its two files.
      {"/bin/bash", "", {"/h/.zshrc"}, {"/h/.zshrc", "/h/.zshenv", "/h/.bashrc", "/h/.profile"}},
      // bash's login file: the first that exists; a .bash_profile is never made.
      {"/bin/bash", "", {"/h/.bash_profile", "/h/.profile"}, {"/h/.bashrc", "/h/.bash_profile"}},
      {"/bin/bash", "", {"/h/.bash_login"}, {"/h/.bashrc", "/h/.bash_login"}},
      {"/bin/sh", "", {"/h/.bashrc"}, {"/h/.bashrc", "/h/.profile"}},
      {"/bin/sh", "", {}, {"/h/.profile"}},
      {"", "", {}, {"/h/.profile"}},
      {"/bin/ZSH", "", {}, {"/h/.profile"}},
      {"/usr/local/bin/zsh-5.9", "", {"/h/.bashrc"}, {"/h/.zshrc", "/h/.zshenv"}},
      {"/usr/bin/fish", "", {}, {"/h/.profile"}},
      // zsh reads $ZDOTDIR/.zshrc and $ZDOTDIR/.zshenv when ZDOTDIR is set.
      {"/bin/zsh", "/h/.config/zsh/", {}, {"/h/.config/zsh/.zshrc", "/h/.config/zsh/.zshenv"}},
      {"/bin/bash", "/z", {"/z/.zshrc"}, {"/z/.zshrc", "/z/.zshenv", "/h/.bashrc", "/h/.profile"}},
      {"/bin/bash", "/z", {"/h/.zshrc"}, {"/h/.bashrc", "/h/.profile"}},
      {"", "/z", {"/h/.zshrc", "/h/.bashrc"}, {"/h/.bashrc", "/h/.profile"}},
  };
  for (const auto& c : cases) {
    auto files = chooseStartupFiles({c.shell, c.zdotdir, ""}, "/h", [&](const std::string& path) {
      return c.present.count(path) != 0;
    });
    EXPECT_EQ(files.primary, c.written.front()) << c.shell;
    EXPECT_EQ(files.written, c.written) << c.shell;
    EXPECT_EQ(files.writesFish, c.shell == "/usr/bin/fish") << c.shell;
    // Every file a run may have written is looked at, wherever ZDOTDIR points now.
    for (const auto& path : c.written)
      EXPECT_NE(std::find(files.candidates.begin(), files.candidates.end(), path),
                files.candidates.end())
          << path;
    for (std::string path : {"/h/.zshrc", "/h/.zshenv", "/h/.bash_login", "/h/.bash_profile"})
      EXPECT_NE(std::find(files.candidates.begin(), files.candidates.end(), path),
                files.candidates.end())
          << path;
  }
}

TEST(StartupFiles, FishFileFollowsAnAbsoluteXdgConfigHome) {
  struct Case {
    std::string shell, xdg, file;
    bool writes;
  } cases[] = {
      {"/usr/bin/fish", "", "/h/.config/fish/conf.d/vorl-codex-gateway.fish", true},
      {"/usr/bin/fish", "/x/cfg/", "/x/cfg/fish/conf.d/vorl-codex-gateway.fish", true},
      {"/usr/bin/fish", "rel", "/h/.config/fish/conf.d/vorl-codex-gateway.fish", true},
      {"/bin/bash", "/x", "/x/fish/conf.d/vorl-codex-gateway.fish", false},
  };
  for (const auto& c : cases) {
    auto files =
        chooseStartupFiles({c.shell, "", c.xdg}, "/h", [](const std::string&) { return false; });
    EXPECT_EQ(files.fishFile, c.file) << c.xdg;
    EXPECT_EQ(files.writesFish, c.writes) << c.shell;
  }
}

TEST(StartupFiles, AFileUnderTwoNamesIsListedOnceUnderItsFirstName) {
  struct Case {
    std::string shell;
    std::set<std::string> present;
    std::map<std::string, std::string> sameAs;  // a name, and the file it reaches
    std::vector<std::string> written, candidates;
  } cases[] = {
      // The usual dotfile set-up: .bash_profile a link to .profile.
      {"/bin/bash",
       {"/h/.bash_profile", "/h/.profile"},
       {{"/h/.bash_profile", "/h/.profile"}},
       {"/h/.bashrc", "/h/.bash_profile"},
       {"/h/.zshrc", "/h/.zshenv", "/h/.bashrc", "/h/.bash_profile", "/h/.bash_login"}},
      // A user who is not on bash: .profile is the first file, and the link
      // to it is not a second one.
      {"/bin/sh",
       {"/h/.bash_profile", "/h/.profile"},
       {{"/h/.bash_profile", "/h/.profile"}},
       {"/h/.profile"},
       {"/h/.zshrc", "/h/.zshenv", "/h/.bashrc", "/h/.profile", "/h/.bash_login"}},
      // One rc file for both shells.
      {"/bin/zsh",
       {"/h/.zshrc", "/h/.bashrc"},
       {{"/h/.bashrc", "/h/.zshrc"}},
       {"/h/.zshrc", "/h/.zshenv"},
       {"/h/.zshrc", "/h/.zshenv", "/h/.bash_profile", "/h/.bash_login", "/h/.profile"}},
  };
  for (const auto& c : cases) {
    auto identify = [&](const std::string& path) {
      auto it = c.sameAs.find(path);
      return it == c.sameAs.end() ? path : it->second;
    };
    auto files = chooseStartupFiles(
        {c.shell, "", ""}, "/h",
        [&](const std::string& path) { return c.present.count(path) != 0; }, identify);
    EXPECT_EQ(files.written, c.written) << c.shell;
    EXPECT_EQ(files.candidates, c.candidates) << c.shell;
  }
}
