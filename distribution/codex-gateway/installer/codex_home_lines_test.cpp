#include "codex_home_lines.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_system.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "text.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kHome = "/home/chris";

// What a real shell exports as CODEX_HOME once it has read the script;
// none where it exports none.
std::optional<std::string> exportedBy(const std::vector<std::string>& shell,
                                      const std::string& script) {
  Scratch scratch;
  writeText(scratch.path("script"), script);
  RunOptions options;
  options.args = std::vector<std::string>(shell.begin() + 1, shell.end());
  options.args.push_back(scratch.path("script"));
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", kHome}};
  RunResult r = run(shell[0], options);
  EXPECT_EQ(r.status, 0) << shell[0] << ": " << script << r.err;
  std::string_view out = r.out;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    std::string_view entry = out.substr(at, end - at);
    if (startsWith(entry, "CODEX_HOME=")) return std::string(entry.substr(11));
    at = end + 1;
  }
  return std::nullopt;
}

struct Case {
  std::string name;
  std::string script;
  // The lines found, each with its folder ("" for one the installer cannot
  // follow).
  std::vector<std::pair<size_t, std::string>> lines;
};

void expectLines(const std::vector<CodexHomeLine>& found, const Case& c) {
  std::vector<std::pair<size_t, std::string>> got;
  for (const auto& line : found) got.emplace_back(line.line, line.folder.value_or(""));
  EXPECT_EQ(got, c.lines) << c.name;
}

// The shells' own reading has the last word: where the script exports a
// folder we follow, the shell exports it too (the last line wins there), and
// where we find no line, the shell exports nothing.
void expectTheShellAgrees(const std::vector<std::string>& shell, const Case& c,
                          const std::vector<CodexHomeLine>& found) {
  auto exported = exportedBy(shell, c.script);
  if (found.empty()) {
    EXPECT_FALSE(exported) << shell[0] << " " << c.name << ": " << exported.value_or("");
    return;
  }
  if (!found.back().folder) return;
  ASSERT_TRUE(exported) << shell[0] << " " << c.name;
  std::string folder = exported->empty() ? joinPath({kHome, ".codex"}) : cleanPath(*exported);
  EXPECT_EQ(folder, *found.back().folder) << shell[0] << " " << c.name;
}

}  // namespace

TEST(CodexHomeLines, POSIXShellsWhereACommandCouldStart) {
  const Case cases[] = {
      {"chris's .zshenv",
       "export CODEX_HOME=$HOME/.config/codex\n",
       {{1, "/home/chris/.config/codex"}}},
      {"braces, double quotes",
       "alias ll='ls -l'\nexport CODEX_HOME=\"${HOME}/my codex/\"\n",
       {{2, "/home/chris/my codex"}}},
      {"a tilde", "  export CODEX_HOME=~/.codex-work # work\n", {{1, "/home/chris/.codex-work"}}},
      {"a literal folder, quoted in parts",
       "export CODEX_HOME='/opt/co'dex\\ es\n",
       {{1, "/opt/codex es"}}},
      {"assigned, then exported",
       "CODEX_HOME=/srv/codex\nPATH=$PATH:/x\nexport CODEX_HOME\n",
       {{1, "/srv/codex"}}},
      {"assigned and exported on one line",
       "CODEX_HOME=/srv/codex; export CODEX_HOME\nCODEX_HOME=/srv/other && export CODEX_HOME\n",
       {{1, "/srv/codex"}, {2, "/srv/other"}}},
      {"assigned, never exported", "CODEX_HOME=/srv/codex\n", {}},
      {"given to one command only", "CODEX_HOME=/srv/codex true\nexport CODEX_HOME\n", {}},
      {"empty: Codex's own folder", "export CODEX_HOME=\n", {{1, "/home/chris/.codex"}}},
      {"inside a here-document and a string",
       "cat >/dev/null <<EOF\nexport CODEX_HOME=/x\nEOF\necho '\nexport CODEX_HOME=/y\n' "
       ">/dev/null\n",
       {}},
      {"on a continued line", "echo \\\nexport CODEX_HOME=/x >/dev/null\n", {}},
      {"a command substitution", "export CODEX_HOME=$(printf /x)\n", {{1, ""}}},
      {"another variable", "export CODEX_HOME=$XDG_CONFIG_HOME/codex\n", {{1, ""}}},
      {"a variable named like HOME", "export CODEX_HOME=$HOMEDIR/x\n", {{1, ""}}},
      {"another user's home", "export CODEX_HOME=~root/codex\n", {{1, ""}}},
      {"a relative folder: wherever Codex starts", "export CODEX_HOME=codex\n", {{1, ""}}},
      {"a quote open past the line", "export CODEX_HOME=\"/x\n/y\"\n", {{1, ""}}},
  };
  const std::vector<std::vector<std::string>> shells = {
      {"/bin/dash", "-c", ". \"$0\" && env -0"},
      {"/bin/bash", "--norc", "--noprofile", "-c", ". \"$0\" && env -0"},
      {"/usr/bin/zsh", "-f", "-c", ". \"$0\" && env -0"},
  };
  for (const auto& c : cases) {
    auto found = posixCodexHome(c.script, kHome);
    expectLines(found, c);
    for (const auto& shell : shells) expectTheShellAgrees(shell, c, found);
  }
}

TEST(CodexHomeLines, FishByItsOwnLineRule) {
  const Case cases[] = {
      {"chris's config.fish",
       "set -gx CODEX_HOME ~/.config/codex\n",
       {{1, "/home/chris/.config/codex"}}},
      {"each spelling",
       "set -x CODEX_HOME /a\n  set --global --export CODEX_HOME '/b'\n"
       "set --export --global CODEX_HOME \"$HOME/c\" # mine\nset -Ux CODEX_HOME /d; true\n",
       {{1, "/a"}, {2, "/b"}, {3, "/home/chris/c"}, {4, "/d"}}},
      {"fish's export", "export CODEX_HOME=$HOME/codex\n", {{1, "/home/chris/codex"}}},
      {"no home folder after export's =", "export CODEX_HOME=~/codex\n", {{1, ""}}},
      {"quotes as fish reads them",
       "set -gx CODEX_HOME '/it\\'s \\\\ here'\n",
       {{1, "/it's \\ here"}}},
      {"a list", "set -gx CODEX_HOME /a /b\n", {{1, ""}}},
      {"a command substitution", "set -gx CODEX_HOME (printf /x)\n", {{1, ""}}},
      {"braces", "set -gx CODEX_HOME /x/{a,b}\n", {{1, ""}}},
      {"an index", "set -gx CODEX_HOME $HOME[1]/x\n", {{1, ""}}},
      {"a variable of the file's own", "set -l CODEX_HOME /y\n", {}},
  };
  for (const auto& c : cases) {
    auto found = fishCodexHome(c.script, kHome);
    expectLines(found, c);
    // Universal variables would outlive the test: fish keeps them in its
    // own files, here a scratch folder's.
    if (c.script.find("-Ux") != std::string::npos) continue;
    Scratch config;
    expectTheShellAgrees({"/usr/bin/env", "XDG_CONFIG_HOME=" + config.dir(), "fish", "--no-config",
                          "-c", "source $argv[1]; and env -0"},
                         c, found);
  }
}

// `set -Ux`, typed once, keeps the variable in fish_variables, and every
// fish exports it from then on: the file as fish itself writes it, read
// back against what fish then exports.
TEST(CodexHomeLines, FishsUniversalVariablesAsFishKeepsThem) {
  const Case cases[] = {
      {"a folder", "set -Ux CODEX_HOME /srv/codex", {{3, "/srv/codex"}}},
      {"escaped as fish escapes it",
       "set -Ux CODEX_HOME '/my co\\dex/ü/日/😀/'",
       {{3, "/my co\\dex/ü/日/😀"}}},
      {"the home folder, expanded when it was set",
       "set -Ux CODEX_HOME ~/.config/codex",
       {{3, "@/.config/codex"}}},
      {"empty: Codex's own folder", "set -Ux CODEX_HOME", {{3, "@/.codex"}}},
      {"a list", "set -Ux CODEX_HOME /a /b", {{3, ""}}},
      {"not exported", "set -U CODEX_HOME /srv/codex", {}},
      {"another name", "set -Ux CODEX_HOME_OLD /srv/codex", {}},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const std::string home = scratch.path("home");
    ASSERT_TRUE(std::filesystem::create_directories(home));
    // "@" stands for the home folder, a scratch one.
    Case want{c.name, c.script, {}};
    for (const auto& [line, folder] : c.lines)
      want.lines.emplace_back(line, startsWith(folder, "@") ? home + folder.substr(1) : folder);
    RunOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home}};
    options.args = {"fish", "-c", c.script};
    ASSERT_EQ(run("/usr/bin/env", options).status, 0) << c.name;
    const std::string file = home + "/.config/fish/fish_variables";
    NewText text;
    std::string written = readText(file);
    text.keep(written);
    auto found = fishUniversalCodexHome(text, home);
    expectLines(found, want);
    // What a new fish exports.
    options.args = {"fish", "-c", "env -0"};
    RunResult r = run("/usr/bin/env", options);
    std::optional<std::string> exported;
    for (std::string_view out = r.out; !out.empty();) {
      std::string_view entry = out.substr(0, out.find('\0'));
      if (startsWith(entry, "CODEX_HOME=")) exported = std::string(entry.substr(11));
      out.remove_prefix(std::min(out.size(), entry.size() + 1));
    }
    EXPECT_EQ(exported.has_value(), !found.empty()) << c.name << "\n" << written;
    if (!found.empty() && found[0].folder)
      EXPECT_EQ(exported->empty() ? home + "/.codex" : cleanPath(*exported), *found[0].folder)
          << c.name;
  }
}

TEST(CodexHomeLines, EveryFileAShellReadsInItsOrderAndOnlyWhereItLeadsElsewhere) {
  FakeSystem system;
  system.env = {{"HOME", kHome}, {"SHELL", "/bin/bash"}, {"ZDOTDIR", kHome + "/zsh"}};
  system.folder(kHome);
  system.folder(kHome + "/zsh");
  system.folder(kHome + "/.config/fish/conf.d");
  const std::string elsewhere = "export CODEX_HOME=/elsewhere\n";
  system.file(kHome + "/.profile", elsewhere);
  system.file(kHome + "/.bashrc", "export CODEX_HOME=$HOME/.codex\n" + elsewhere);
  system.file(kHome + "/zsh/.zshenv", elsewhere);
  system.file(kHome + "/.zshrc", "export CODEX_HOME=$(x)\n");
  system.file(kHome + "/.config/fish/config.fish", "set -gx CODEX_HOME /elsewhere\n");
  system.file(kHome + "/.config/fish/conf.d/b.fish", "set -gx CODEX_HOME /elsewhere\n");
  system.file(kHome + "/.config/fish/conf.d/a.fish", "set -gx CODEX_HOME /elsewhere\n");
  system.file(kHome + "/.config/fish/conf.d/c.txt", "set -gx CODEX_HOME /elsewhere\n");
  std::vector<std::string> said;
  for (const auto& setting : codexHomeElsewhere(system, kHome, kHome + "/.codex/"))
    said.push_back(codexHomeVerifyLine(setting));
  auto fails = [](const std::string& file, int line) {
    return "FAIL: " + file + ": line " + std::to_string(line) +
           " sets CODEX_HOME to /elsewhere: Codex started from that shell does not read this "
           "configuration.";
  };
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Note: " + kHome +
                          "/.zshrc: line 1 sets CODEX_HOME to a value the installer cannot follow",
                      fails(kHome + "/zsh/.zshenv", 1),
                      fails(kHome + "/.bashrc", 2),
                      fails(kHome + "/.profile", 1),
                      fails(kHome + "/.config/fish/conf.d/a.fish", 1),
                      fails(kHome + "/.config/fish/conf.d/b.fish", 1),
                      fails(kHome + "/.config/fish/config.fish", 1),
                  }));
  // A run that uses that folder itself has something to say of the others
  // alone.
  auto others = codexHomeElsewhere(system, kHome, "/elsewhere");
  ASSERT_EQ(others.size(), 2u);
  EXPECT_FALSE(others[0].at.folder);
  EXPECT_EQ(others[1].file, kHome + "/.bashrc");
  EXPECT_EQ(others[1].at.folder, kHome + "/.codex");
}

TEST(CodexHomeLines, WhatAnInstallSays) {
  CodexHomeSetting setting{"/home/chris/.zshenv", {3, "/home/chris/.config/codex"}};
  EXPECT_EQ(codexHomeNote(setting),
            "Note: /home/chris/.zshenv: line 3 sets CODEX_HOME to /home/chris/.config/codex: Codex "
            "started from that shell reads /home/chris/.config/codex/config.toml; run the "
            "installer again with CODEX_HOME=/home/chris/.config/codex");
  setting.at.folder.reset();
  EXPECT_EQ(codexHomeNote(setting),
            "Note: /home/chris/.zshenv: line 3 sets CODEX_HOME to a value the installer cannot "
            "follow");
}
