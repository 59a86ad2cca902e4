// -dry-run: the diffs read as GNU diff writes them and as patch applies
// them; whole runs that show every change and write nothing.
#include "dry_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(UnifiedDiff, WritesWhatGnuDiffWrites) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"a line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"lines added at the end", "a\nb\n", "a\nb\nc\nd\n"},
      {"a line removed at the start", "a\nb\nc\nd\ne\n", "b\nc\nd\ne\n"},
      {"a file made", "", "x\ny\n"},
      {"a file emptied", "x\ny\n", ""},
      {"no final line end, then one", "a\nb", "a\nb\n"},
      {"a final line end taken away", "a\nb\n", "a\nb"},
      {"two changes far apart: two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
       "1\nTWO\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\nFOURTEEN\n15\n"},
      {"two changes near: one hunk", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\nB\n3\n4\n5\n6\nG\n8\n"},
      {"a block put first", "alias ll='ls -l'\n", "# block\nexport A='x'\n\nalias ll='ls -l'\n"},
  };
  Scratch scratch;
  for (const auto& c : cases) {
    writeText(scratch.path("before"), c.before);
    writeText(scratch.path("after"), c.after);
    RunOptions diff;
    diff.args = {
        "-u", "--label", "x", "--label", "x", scratch.path("before"), scratch.path("after")};
    diff.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    auto gnu = run("/usr/bin/diff", diff);
    EXPECT_EQ(unifiedDiff(c.before, c.after, "x", "x"), gnu.out) << c.name;
  }
  EXPECT_EQ(unifiedDiff("same\n", "same\n", "x", "x"), "");
}

TEST(UnifiedDiff, PatchTurnsTheOldTextIntoTheNew) {
  // Texts that many edits apart, the alignment left to the library.
  Scratch scratch;
  std::string base;
  for (int i = 0; i < 60; ++i) base += "line " + std::to_string(i % 7) + "\n";
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < base.size();) {
      size_t end = base.find('\n', at);
      lines.push_back(base.substr(at, end - at + 1));
      at = end + 1;
    }
    for (int edit = 0; edit < 1 + round % 6; ++edit) {
      size_t at = next() % (lines.size() + 1);
      switch (next() % 3) {
      case 0:
        lines.insert(lines.begin() + static_cast<long>(at), "new " + std::to_string(edit) + "\n");
        break;
      case 1:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      default:
        if (at < lines.size()) lines[at] = "changed " + std::to_string(round) + "\n";
      }
    }
    std::string after;
    for (const auto& line : lines) after += line;
    if (round % 5 == 4 && !after.empty()) after.pop_back();  // no final line end
    writeText(scratch.path("file"), base);
    writeText(scratch.path("diff"), unifiedDiff(base, after, "file", "file"));
    RunOptions patch;
    patch.env = {{"PATH", "/usr/bin:/bin"}};
    patch.args = {"-c", "cd '" + scratch.dir() + "' && exec patch -s -p0 -i diff"};
    auto r = run("/bin/sh", patch);
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.out << r.err;
    EXPECT_EQ(readText(scratch.path("file")), after) << "round " << round;
  }
}

TEST(Masked, NoKeyShowsInAnyForm) {
  std::vector<std::string> keys;
  keysIn(
      "export OPENAI_API_KEY='sk_vorl_it'\\''s'\nOPENAI_API_KEY=sk-proj-plain\n"
      "set -gx OPENAI_API_KEY 'sk_vorl_fi\\'sh'\nexport OPENAI_BASE_URL=x\n",
      keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"sk_vorl_it's", "sk-proj-plain", "sk_vorl_fi'sh"}));
  keys.push_back("sk_vorl_raw");
  std::string shown = masked(
      "export OPENAI_API_KEY='sk_vorl_it'\\''s'\nOPENAI_API_KEY=sk-proj-plain\n"
      "set -gx OPENAI_API_KEY 'sk_vorl_fi\\'sh'\nsk_vorl_raw\nsk_vorl_raw\n",
      keys);
  EXPECT_EQ(shown,
            "export OPENAI_API_KEY='sk_vorl_\u2026'\nOPENAI_API_KEY=sk-proj-\u2026\n"
            "set -gx OPENAI_API_KEY 'sk_vorl_\u2026'\nsk_vorl_\u2026\nsk_vorl_\u2026\n");
}

TEST(Masked, OnlyTheKeyOfALineAndOnlyItsKind) {
  struct Case {
    std::string line, shown;
  } cases[] = {
      {"alias codex=\"OPENAI_API_KEY=sk_vorl_secret codex --full-auto\"",
       "alias codex=\"OPENAI_API_KEY=sk_vorl_\u2026 codex --full-auto\""},
      {"OPENAI_API_KEY=sk-proj-secret;codex", "OPENAI_API_KEY=sk-proj-\u2026;codex"},
      {"export OPENAI_API_KEY=\"sk-secret two\" # the old one",
       "export OPENAI_API_KEY=\"sk-\u2026\" # the old one"},
      {"OPENAI_API_KEY=secret|tee", "OPENAI_API_KEY=\u2026|tee"},
      {"env OPENAI_API_KEY=one OPENAI_BASE_URL=https://x OPENAI_API_KEY='two' codex",
       "env OPENAI_API_KEY=\u2026 OPENAI_BASE_URL=https://x OPENAI_API_KEY='\u2026' codex"},
      {"(OPENAI_API_KEY=secret)&", "(OPENAI_API_KEY=\u2026)&"},
      {"OPENAI_API_KEY=secret>out", "OPENAI_API_KEY=\u2026>out"},
      // A tenant key's first bytes, as config.toml's comment holds them.
      {"# key prefix: sk_vorl_01\u2026", "# key prefix: sk_vorl_\u2026"},
      {"export OPENAI_API_KEY=", "export OPENAI_API_KEY="},
      // As TOML writes it, an MCP server's env in config.toml.
      {"OPENAI_API_KEY = \"sk-proj-toml\"", "OPENAI_API_KEY = \"sk-proj-\u2026\""},
      {"env = { \"OPENAI_API_KEY\" = 'sk-literal', X = 1 }",
       "env = { \"OPENAI_API_KEY\" = 'sk-\u2026', X = 1 }"},
      {"OPENAI_API_KEY= codex --full-auto", "OPENAI_API_KEY= codex --full-auto"},
      {"OPENAI_API_KEY_FILE = \"/run/key\"", "OPENAI_API_KEY_FILE = \"/run/key\""},
      // A dummy key: masked where it stands as a word, not inside others.
      {"OPENAI_API_KEY=x codex exec -C ~/.codex x 'x'",
       "OPENAI_API_KEY=\u2026 codex exec -C ~/.codex \u2026 '\u2026'"},
      // A command substitution: its "$" is no key, nor any other "$".
      {"export OPENAI_API_KEY=$(pass show openai) PS1=\"\\u \\$ \" X=\"$HOME\"",
       "export OPENAI_API_KEY=$(pass show openai) PS1=\"\\u \\$ \" X=\"$HOME\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    keysIn(c.line, keys);
    EXPECT_EQ(masked(c.line, keys), c.shown) << c.line;
  }
}

namespace {

class DryRuns : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  const std::string key = "sk_vorl_dry_run_key_0123456789";

  void SetUp() override {
    // A realistic home: Codex's tables and a provider of the user's, a
    // Debian .bashrc (0644) with a key of the user's, a .profile, a
    // desktop's ~/.config, an earlier install's launch agent.
    writeText(home + "/.codex/config.toml",
              "model = \"o3\"\nmodel_provider = \"azure\"\n\n[projects.\"/home/u/src\"]\n"
              "trust_level = \"trusted\"\n");
    std::string bashrc = readText("/etc/skel/.bashrc");
    writeText(home + "/.bashrc", bashrc + "export OPENAI_API_KEY=sk-proj-users-own\n", 0644);
    writeText(home + "/.profile", "PATH=$HOME/bin:$PATH\n", 0644);
    std::filesystem::create_directories(home + "/.config");
    writeText(home + "/Library/LaunchAgents/com.vorlhub.codex-gateway.plist",
              "<plist>sk_vorl_in_the_old_agent</plist>\n", 0600);
    ::mkdir(log.c_str(), 0777);
  }
  RunResult runWith(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    return runInstaller(o);
  }
  // The keys as a dry run masks them, in every file of a folder.
  void maskKeys(const std::string& dir) {
    std::vector<std::string> keys = {key};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) keysIn(readText(entry.path()), keys);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      auto mode = fileMode(entry.path());
      writeText(entry.path(), masked(readText(entry.path()), keys), mode);
    }
  }
  // Applies a dry run's diffs with patch to a copy of the home whose keys
  // are masked as the diffs mask them.
  void patchCopy(const std::string& diff, const std::string& copy) {
    std::filesystem::copy(home, copy, std::filesystem::copy_options::recursive);
    maskKeys(copy);
    std::string relative = diff;
    for (size_t at = relative.find(home); at != std::string::npos; at = relative.find(home, at))
      relative.replace(at, home.size(), ".");
    writeText(scratch.path("diff"), relative);
    RunOptions patch;
    patch.env = {{"PATH", "/usr/bin:/bin"}};
    patch.args = {"-c",
                  "cd '" + copy + "' && exec patch -s -p0 -E -i '" + scratch.path("diff") + "'"};
    auto r = run("/bin/sh", patch);
    ASSERT_EQ(r.status, 0) << r.out << r.err << "\n" << relative;
  }
  // The files of a folder, by name.
  std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.is_regular_file())
        files[std::filesystem::relative(entry.path(), dir)] = readText(entry.path());
    return files;
  }
};

}  // namespace

TEST_F(DryRuns, EveryChangeShownNothingWrittenTheRealRunTheSame) {
  struct Run {
    std::string name;
    std::vector<std::string> args;
    bool installFirst;
  } runs[] = {
      {"install", {"-silent", "-api-key", key, "-gateway", "https://gw.example.test/v1"}, false},
      {"uninstall", {"-silent", "-uninstall"}, true},
      {"codex-only",
       {"-silent", "-codex-only", "-api-key", key, "-gateway", "https://gw.example.test/v1"},
       true},
  };
  for (const auto& r : runs) {
    if (r.installFirst) {
      ASSERT_EQ(
          runWith({"-silent", "-api-key", key, "-gateway", "https://gw.example.test/v1"}).status,
          0);
      // An earlier install's agent, once more.
      writeText(home + "/Library/LaunchAgents/com.vorlhub.codex-gateway.plist",
                "<plist>sk_vorl_in_the_old_agent</plist>\n", 0600);
    }
    // What a killed run left beside a file stays until a real run.
    const std::string side = home + "/..bashrc.vorlhub-new";
    writeText(side, "export OPENAI_API_KEY='sk_vorl_killed'\n", 0600);
    std::string before = snapshot(scratch.dir());
    std::vector<std::string> dry = r.args;
    dry.insert(dry.begin(), "-dry-run");
    auto shown = runWith(dry);
    EXPECT_EQ(shown.status, 0) << r.name << shown.err;
    EXPECT_EQ(shown.err, "") << r.name;
    EXPECT_EQ(snapshot(scratch.dir()), before) << r.name << ": the dry run changed something";
    std::filesystem::remove(side);
    ASSERT_GE(shown.out.size(), kNothingWritten.size());
    EXPECT_EQ(shown.out.substr(shown.out.size() - kNothingWritten.size()), kNothingWritten);
    for (const std::string& secret :
         {key, std::string("sk-proj-users-own"), std::string("sk_vorl_in_the_old_agent")})
      EXPECT_EQ(shown.out.find(secret), std::string::npos) << r.name << " shows " << secret;
    for (const std::string said : {"Wrote", "Made", "Removed", "Took", "Installed", "Uninstalled"})
      EXPECT_EQ(shown.out.find(said), std::string::npos) << r.name << " says " << said;
    // Each file the real run changes, and no other, is in the diff; patch
    // makes of the old files what the real run makes of them.
    std::string copy = scratch.path("patched-" + r.name);
    patchCopy(shown.out.substr(0, shown.out.size() - kNothingWritten.size()), copy);
    auto real = runWith(r.args);
    ASSERT_EQ(real.status, 0) << real.err;
    std::string realCopy = scratch.path("real-" + r.name);
    std::filesystem::copy(home, realCopy, std::filesystem::copy_options::recursive);
    maskKeys(realCopy);
    EXPECT_EQ(filesOf(copy), filesOf(realCopy)) << r.name;
    std::filesystem::remove_all(realCopy);
    std::filesystem::remove_all(copy);
  }
}

TEST_F(DryRuns, ARefusedEditIsTheRunsErrorAlone) {
  writeText(home + "/.codex/config.toml", "[model_providers]\nmine = { name = \"mine\" }\n");
  std::string before = snapshot(scratch.dir());
  auto r = runWith({"-dry-run", "-silent", "-api-key", key});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("would no longer be valid TOML"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(scratch.dir()), before);
  // A mode alone: its line.
  writeText(home + "/.codex/config.toml", "model = \"o3\"\n");
  ASSERT_EQ(runWith({"-silent", "-api-key", key}).status, 0);
  ::chmod((home + "/.bashrc").c_str(), 0644);
  auto mode = runWith({"-dry-run", "-silent", "-api-key", key});
  EXPECT_EQ(mode.out, "--- " + home + "/.bashrc\n+++ " + home + "/.bashrc\nmode 0644 -> 0600\n" +
                          std::string(kNothingWritten));
}

TEST_F(DryRuns, AKeyInALineIsMaskedAndTheRestOfTheLineShown) {
  writeText(home + "/.bashrc",
            "alias codex=\"OPENAI_API_KEY=" + key +
                " codex --full-auto\"\nalias old=\"OPENAI_API_KEY=sk-proj-users-own codex\"\n",
            0600);
  auto r = runWith({"-dry-run", "-silent", "-api-key", key});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n alias codex=\"OPENAI_API_KEY=sk_vorl_\u2026 codex --full-auto\"\n"
                       " alias old=\"OPENAI_API_KEY=sk-proj-\u2026 codex\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_EQ(r.out.find("users-own"), std::string::npos);
  // Nor the key's first bytes in config.toml's comment.
  EXPECT_EQ(r.out.find(key.substr(0, 10)), std::string::npos);
  EXPECT_NE(r.out.find("+# key prefix: sk_vorl_\u2026\n"), std::string::npos) << r.out;
}

TEST_F(DryRuns, AShortKeyOfTheUsersLeavesTheNamesAndTheLineNumbersAsTheyAre) {
  writeText(home + "/.bashrc", "export OPENAI_API_KEY=1\n", 0600);
  auto r = runWith({"-dry-run", "-silent", "-api-key", key});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n-export OPENAI_API_KEY=\u2026\n"), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@ ") || line.starts_with("--- /") || line.starts_with("+++ /"))
      EXPECT_EQ(line.find("\u2026"), std::string::npos) << line;
  }
}

TEST_F(DryRuns, AnUninstallMasksWhateverKeyTheKeyFileHolds) {
  // A key of another kind written into the key file by hand.
  ASSERT_EQ(runWith({"-silent", "-api-key", key}).status, 0);
  writeText(home + "/.codex/vorl-gateway.key", "sk-proj-put-there-by-hand\n", 0600);
  auto r = runWith({"-dry-run", "-silent", "-uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("put-there-by-hand"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n-sk-proj-\u2026\n"), std::string::npos) << r.out;
}
