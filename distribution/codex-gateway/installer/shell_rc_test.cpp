#include "shell_rc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";

struct Shell {
  std::string name;
  std::vector<std::string> command;  // followed by the script
};

const Shell kShells[] = {
    {"dash", {"/bin/dash", "-c"}},
    {"bash", {"/bin/bash", "--norc", "--noprofile", "-c"}},
    {"zsh", {"/usr/bin/zsh", "-f", "-c"}},
};

// Sources the file in a real shell and prints what it then sees.
RunResult sourceIn(const Shell& shell, const std::string& file, const std::string& after) {
  RunOptions options;
  options.args = std::vector<std::string>(shell.command.begin() + 1, shell.command.end());
  options.args.push_back(". '" + file + "' && " + after);
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  return run(shell.command[0], options);
}

const char* const kShowBoth =
    "printf '%s\\n--\\n%s' \"${OPENAI_BASE_URL-unset}\" \"${OPENAI_API_KEY-unset}\"";

class ShellRC : public ::testing::Test {
protected:
  Scratch scratch;
  std::string rc = scratch.path(".bashrc");
  void SetUp() override { ::umask(022); }
};

}  // namespace

TEST_F(ShellRC, RealShellsSeeExactlyTheValuesWritten) {
  const std::string keys[] = {
      "sk_vorl_plain",          "sk_vorl_it's",
      "sk_vorl_''''",           "sk_vorl_$HOME${PATH}$(false)",
      "sk_vorl_back\\slash\\n", "sk_vorl_\"double\"",
      "sk_vorl_`false`",        "sk_vorl_caf\u00e9_\u65e5\u672c_\U0001F600",
      "sk_vorl_;exit 3;#",      "sk_vorl_*?[a]~",
  };
  for (const auto& key : keys) {
    writeText(rc, "");
    ASSERT_FALSE(writeExports(rc, kURL, key));
    for (const auto& shell : kShells) {
      auto r = sourceIn(shell, rc, kShowBoth);
      EXPECT_EQ(r.status, 0) << shell.name << " " << key << r.err;
      EXPECT_EQ(r.out, kURL + "\n--\n" + key) << shell.name;
    }
    EXPECT_EQ(readFromRC(rc).key, key);
  }
}

TEST_F(ShellRC, ReinstallKeepsOneBlockAndUninstallKeepsTheUsersLines) {
  writeText(rc,
            "export BEFORE=1\nexport OPENAI_API_KEY=mine\n  export OPENAI_BASE_URL=x\n"
            "export OPENAI_BASE_URL_OLD=keep\nAFTER=2\n",
            0640);
  ASSERT_FALSE(writeExports(rc, kURL, "sk_vorl_one"));
  ASSERT_FALSE(writeExports(rc, "https://two.example.test/v1", "sk_vorl_two"));
  EXPECT_EQ(readText(rc),
            "export BEFORE=1\nexport OPENAI_BASE_URL_OLD=keep\nAFTER=2\n\n\n"
            "# vorlhub Codex gateway\n"
            "export OPENAI_BASE_URL='https://two.example.test/v1'\n"
            "export OPENAI_API_KEY='sk_vorl_two'\n");
  for (const auto& shell : kShells) {
    auto r = sourceIn(shell, rc, kShowBoth);
    EXPECT_EQ(r.out, "https://two.example.test/v1\n--\nsk_vorl_two") << shell.name;
  }

  ASSERT_FALSE(stripExports(rc));
  EXPECT_EQ(fileMode(rc), 0640u);
  for (const auto& shell : kShells) {
    auto r =
        sourceIn(shell, rc, std::string(kShowBoth) + "; printf ' %s %s' \"$BEFORE\" \"$AFTER\"");
    EXPECT_EQ(r.status, 0) << shell.name << r.err;
    EXPECT_EQ(r.out, "unset\n--\nunset 1 2") << shell.name;
  }
}

TEST_F(ShellRC, BlockLayoutFollowsTheFilesEnding) {
  const std::string block =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='" + kURL + "'\nexport OPENAI_API_KEY='k'\n";
  struct Case {
    std::optional<std::string> before;
    std::string once, twice, cleared;
  } cases[] = {
      {std::nullopt, "\n" + block, "\n\n" + block, "\n\n"},
      {"", "\n" + block, "\n\n" + block, "\n\n"},
      {"a\n", "a\n\n" + block, "a\n\n\n" + block, "a\n\n\n"},
      {"a", "a\n" + block, "a\n\n" + block, "a\n\n"},
      {"# vorlhub Codex gateway!\n", "# vorlhub Codex gateway!\n\n" + block,
       "# vorlhub Codex gateway!\n\n\n" + block, "# vorlhub Codex gateway!\n\n\n"},
  };
  for (const auto& c : cases) {
    ::unlink(rc.c_str());
    if (c.before) writeText(rc, *c.before);
    ASSERT_FALSE(writeExports(rc, kURL, "k"));
    EXPECT_EQ(readText(rc), c.once);
    ASSERT_FALSE(writeExports(rc, kURL, "k"));
    EXPECT_EQ(readText(rc), c.twice);
    ASSERT_FALSE(stripExports(rc));
    EXPECT_EQ(readText(rc), c.cleared);
  }
}

TEST_F(ShellRC, NewFileIs0600AndAMissingFileStaysMissing) {
  EXPECT_FALSE(stripExports(rc));
  EXPECT_FALSE(exists(rc));
  ASSERT_FALSE(writeExports(rc, kURL, "k"));
  EXPECT_EQ(fileMode(rc), 0600u);
}

TEST_F(ShellRC, ADirectoryInPlaceOfTheFileGivesTheSystemsError) {
  ::mkdir(rc.c_str(), 0755);
  EXPECT_EQ(stripExports(rc)->message, "read " + rc + ": is a directory");
  EXPECT_EQ(writeExports(rc, kURL, "k")->message, "open " + rc + ": is a directory");
  EXPECT_FALSE(readFromRC(rc).found);
}

TEST(ExportsFrom, ReadsTheLastLineOfEachKind) {
  struct Case {
    std::string text, url, key;
    bool found;
  } cases[] = {
      {"", "", "", false},
      {"export OPENAI_API_KEY='k'\n", "", "k", true},
      {"export OPENAI_BASE_URL=plain\n", "plain", "", true},
      {"export OPENAI_BASE_URL='a'\nexport OPENAI_BASE_URL='b'\n", "b", "", true},
      {"export OPENAI_BASE_URL='a'\nexport OPENAI_BASE_URL=\n", "", "", false},
      {"  export OPENAI_API_KEY='it'\\''s'  \r\n", "", "it's", true},
      {"export OPENAI_API_KEY=' x'\n", "", " x", true},
      {"export OPENAI_API_KEY= x\n", "", " x", true},
      {"export OPENAI_API_KEY='\n", "", "'", true},
      {"export OPENAI_API_KEYS='no'\n", "", "", false},
  };
  for (const auto& c : cases) {
    auto values = exportsFrom(c.text);
    EXPECT_EQ(values.baseURL, c.url) << c.text;
    EXPECT_EQ(values.key, c.key) << c.text;
    EXPECT_EQ(values.found, c.found) << c.text;
  }
}

TEST(ShellRCChoice, FollowsShellThenWhatExists) {
  Scratch scratch;
  const std::string& home = scratch.dir();
  struct Case {
    const char* shell;
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {"/bin/zsh", {}, ".zshrc"},   {"/bin/bash", {".zshrc"}, ".zshrc"},
      {"/bin/bash", {}, ".bashrc"}, {"/bin/sh", {".bashrc"}, ".bashrc"},
      {"/bin/sh", {}, ".profile"},  {nullptr, {}, ".profile"},
      {"/bin/ZSH", {}, ".profile"}, {"/usr/local/bin/zsh-5.9", {".bashrc"}, ".zshrc"},
  };
  const char* saved = std::getenv("SHELL");
  std::string savedShell = saved ? saved : "";
  for (const auto& c : cases) {
    for (const char* name : {".zshrc", ".bashrc", ".profile"}) ::rmdir((home + "/" + name).c_str());
    for (const auto& name : c.present) ::mkdir((home + "/" + name).c_str(), 0755);
    if (c.shell)
      ::setenv("SHELL", c.shell, 1);
    else
      ::unsetenv("SHELL");
    EXPECT_EQ(shellRC(home), home + "/" + c.want) << (c.shell ? c.shell : "(unset)");
  }
  ::setenv("SHELL", savedShell.c_str(), 1);
}
