#include "config_toml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/team/v1";
const std::string kKey = "sk_vorl_0123456789";
const std::string kBlock =
    "# >>> vorlhub Codex gateway >>>\n"
    "openai_base_url = \"https://gw.example.test/team/v1\"\n"
    "# OPENAI_API_KEY is set in the user environment by the installer.\n"
    "# key prefix: sk_vorl_01\u2026\n"
    "# <<< vorlhub Codex gateway <<<\n";

// Every value in the document by its dotted path, keys that begin with
// openai_base_url left out.
void flatten(const toml::table& table, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  for (const auto& [key, node] : table) {
    std::string name(key.str());
    if (name.rfind("openai_base_url", 0) == 0) continue;
    std::string path = prefix.empty() ? name : prefix + "." + name;
    if (const auto* sub = node.as_table()) {
      out[path] = "(table)";
      flatten(*sub, path, out);
    } else {
      std::ostringstream value;
      node.visit([&](const auto& v) { value << v; });
      out[path] = value.str();
    }
  }
}

std::map<std::string, std::string> userValues(const std::string& text) {
  std::map<std::string, std::string> values;
  flatten(toml::parse(text), "", values);
  return values;
}

// Files shaped the way users and Codex leave them.
const std::map<std::string, std::string> kFixtures = {
    {"empty", ""},
    {"only newlines", "\n\n\n"},
    {"plain keys", "model = \"o3\"\napproval_policy = \"never\""},
    {"tables",
     "model = \"o3\"\n\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n\n"
     "[mcp_servers.docs]\ncommand = \"docs-mcp\"\nargs = [\"--port\", \"9\"]\n"},
    {"comments", "# my settings\nmodel = \"o3\" # inline\n\n# [disabled]\n"},
    {"crlf", "model = \"o3\"\r\n[tools]\r\nweb_search = true\r\n"},
    {"user openai_base_url at top and in a table",
     "openai_base_url = \"https://old.example.test/v1\"\nmodel = \"o3\"\n[profiles.work]\n"
     "  openai_base_url = \"https://other.example.test/v1\"\nmodel = \"o4\"\n"},
    {"indented markers",
     "model = \"o3\"\n  # >>> vorlhub Codex gateway >>>\t\nopenai_base_url = \"x\"\n"
     "\t# <<< vorlhub Codex gateway <<<  \n[tui]\nnotifications = true\n"},
    {"block left at the end by an older install",
     "model = \"o3\"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n\n"
     "# >>> vorlhub Codex gateway >>>\nopenai_base_url = \"https://old.example.test/v1\"\n"
     "# OPENAI_API_KEY is set in the user environment by the installer.\n"
     "# key prefix: sk_vorl_ol\u2026\n# <<< vorlhub Codex gateway <<<\n"},
    {"start marker without end marker",
     "model = \"o3\"\n# >>> vorlhub Codex gateway >>>\nopenai_base_url = \"x\"\n"},
};

}  // namespace

TEST(InstallCodexBlock, SetsTheTopLevelKeyAndKeepsEverythingElse) {
  for (const auto& [name, text] : kFixtures) {
    std::string installed = installCodexBlock(text, kURL, kKey);
    toml::table parsed;
    try {
      parsed = toml::parse(installed);
    } catch (const toml::parse_error& e) {
      FAIL() << name << ": " << e.description() << "\n" << installed;
    }
    EXPECT_EQ(parsed["openai_base_url"].value_or(std::string()), kURL) << name;
    EXPECT_EQ(installed.rfind(kBlock, 0), 0u) << name;

    auto before = userValues(stripCodexBlock(text));
    auto after = userValues(installed);
    EXPECT_EQ(after, before) << name;

    EXPECT_EQ(installCodexBlock(installed, kURL, kKey), installed) << name;
    EXPECT_EQ(codexBaseURLFrom(installed), kURL) << name;
  }
}

TEST(InstallCodexBlock, PutsTheBlockFirstThenOneEmptyLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", kBlock},
      {"\n\n", kBlock},
      {"a = 1", kBlock + "\na = 1"},
      {"a = 1\n", kBlock + "\na = 1\n"},
      {"\n\na = 1\n\n", kBlock + "\na = 1\n\n"},
      {"a = 1\n" + kBlock + "b = 2\n", kBlock + "\na = 1\nb = 2\n"},
      {"openai_base_url = 'x'\nopenai_base_url_extra = 1\n# openai_base_url = 'y'\n",
       kBlock + "\n# openai_base_url = 'y'\n"},
      {"[t]\n  openai_base_url=\"x\"\r\nk = 1\r\n", kBlock + "\n[t]\nk = 1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(installCodexBlock(c.in, kURL, kKey), c.want) << c.in;
}

TEST(InstallCodexBlock, ANewURLOrKeyChangesOnlyItsLine) {
  std::string first = installCodexBlock("a = 1\n", kURL, kKey);
  std::string second = installCodexBlock(first, "https://new.example.test/v1", "sk_vorl_ZZZZZZ");
  EXPECT_EQ(second,
            "# >>> vorlhub Codex gateway >>>\n"
            "openai_base_url = \"https://new.example.test/v1\"\n"
            "# OPENAI_API_KEY is set in the user environment by the installer.\n"
            "# key prefix: sk_vorl_ZZ\u2026\n"
            "# <<< vorlhub Codex gateway <<<\n\na = 1\n");
}

TEST(InstallCodexBlock, KeyCommentStaysValidTOML) {
  struct Case {
    std::string key, shown;
  } cases[] = {
      {"sk_vorl_", "sk_vorl_"},
      {"sk_vorl_ab", "sk_vorl_ab"},
      {"sk_vorl_\u00e9\u00e9", "sk_vorl_\u00e9"},  // a character cut at byte ten goes
      {"sk_vorl_\xff\x41", "sk_vorl_"},
      {"sk_vorl_a\x0b"
       "b",
       "sk_vorl_a"},
      {"sk_vorl_\x7f", "sk_vorl_"},
      {"sk_vorl_\u00a0x", "sk_vorl_\u00a0"},
  };
  for (const auto& c : cases) {
    std::string installed = installCodexBlock("", kURL, c.key);
    EXPECT_NE(installed.find("# key prefix: " + c.shown + "\u2026\n"), std::string::npos)
        << installed;
    EXPECT_NO_THROW(toml::parse(installed)) << c.key;
  }
}

TEST(StripCodexBlock, RemovesEveryBlockAndEveryMarker) {
  const std::string start = "# >>> vorlhub Codex gateway >>>";
  const std::string end = "# <<< vorlhub Codex gateway <<<";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\nb\n"},
      {"a\n" + end + "\nb", "a\nb"},
      {"a\n" + start + "\nx\ny", "a"},
      {"a\n  " + start + " \nx\n\t" + end + "\nb", "a\nb"},
      {"a\n" + start + " extra\nb", "a\n" + start + " extra\nb"},
      {start + "\nx\n" + end + "\nkeep\n" + start + "\ny\n" + end + "\n", "keep\n"},
      {start + "\n" + start + "\nx\n" + end + "\nafter", "after"},
      {kBlock, ""},
      {"rest\n\n" + kBlock, "rest\n\n"},
      {kBlock + "\nrest\n", "\nrest\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripCodexBlock(c.in), c.want) << c.in;
}

TEST(CodexBaseURLFrom, TakesTheFirstLineWithAnEqualsSign) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"model = 1\n", ""},
      {"openai_base_url\nopenai_base_url = \"https://b/v1\"\n", "https://b/v1"},
      {"  openai_base_url = 'https://a/v1'\r\n", "https://a/v1"},
      {"openai_base_url=https://a/v1", "https://a/v1"},
      {"openai_base_url = \"a\\\\b\"", "a\\\\b"},
      {"openai_base_url = \"https://a/v1\" # note", "https://a/v1\" # note"},
      {"openai_base_url = \"'\"x\"'\"", "x"},
      {"[t]\nopenai_base_url = \"in-table\"\n", "in-table"},
  };
  for (const auto& c : cases) EXPECT_EQ(codexBaseURLFrom(c.in), c.want) << c.in;
}

class CodexConfigFiles : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::umask(022);
  }
  void TearDown() override {
    ::setenv("HOME", savedHome.c_str(), 1);
    ::unsetenv("CODEX_HOME");
  }
};

TEST_F(CodexConfigFiles, PathFollowsCodexHome) {
  struct Case {
    const char* codexHome;
    std::string want;
  } cases[] = {
      {nullptr, home + "/.codex/config.toml"},    {" \t", home + "/.codex/config.toml"},
      {"/opt/codex/", "/opt/codex/config.toml"},  {"/opt//codex/./x/..", "/opt/codex/config.toml"},
      {" /opt/codex", " /opt/codex/config.toml"}, {"rel/dir", "rel/dir/config.toml"},
  };
  for (const auto& c : cases) {
    if (c.codexHome)
      ::setenv("CODEX_HOME", c.codexHome, 1);
    else
      ::unsetenv("CODEX_HOME");
    EXPECT_EQ(codexConfigPath().value, c.want);
  }
  ::unsetenv("CODEX_HOME");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(codexConfigPath().error->message, "$HOME is not defined");
  EXPECT_EQ(writeCodexConfig(kURL, kKey)->message, "$HOME is not defined");
  EXPECT_EQ(readCodexBaseURL(), "");
}

TEST_F(CodexConfigFiles, CreatesFolderAndFileWithTheirModes) {
  ASSERT_FALSE(writeCodexConfig(kURL, kKey));
  EXPECT_EQ(fileMode(home + "/.codex"), 0755u);
  EXPECT_EQ(fileMode(home + "/.codex/config.toml"), 0600u);
  EXPECT_EQ(readText(home + "/.codex/config.toml"), kBlock);
  EXPECT_EQ(readCodexBaseURL(), kURL);
}

TEST_F(CodexConfigFiles, RewritesInPlaceKeepingModeInodeAndLinks) {
  std::string path = home + "/.codex/config.toml";
  writeText(path, "model = \"o3\"\n", 0640);
  ASSERT_EQ(::link(path.c_str(), (home + "/hardlink").c_str()), 0);
  struct stat before {};
  ::stat(path.c_str(), &before);

  ASSERT_FALSE(writeCodexConfig(kURL, kKey));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(fileMode(path), 0640u);
  EXPECT_EQ(readText(home + "/hardlink"), kBlock + "\nmodel = \"o3\"\n");

  ASSERT_FALSE(clearCodexConfig());
  EXPECT_EQ(readText(path), "\nmodel = \"o3\"\n");
  ASSERT_FALSE(clearCodexConfig());
  EXPECT_EQ(readText(path), "\nmodel = \"o3\"\n");
}

TEST_F(CodexConfigFiles, ClearLeavesAMissingFileMissingAndABlockAloneEmpty) {
  EXPECT_FALSE(clearCodexConfig());
  EXPECT_FALSE(exists(home + "/.codex"));
  ASSERT_FALSE(writeCodexConfig(kURL, kKey));
  ASSERT_FALSE(clearCodexConfig());
  EXPECT_TRUE(exists(home + "/.codex/config.toml"));
  EXPECT_EQ(readText(home + "/.codex/config.toml"), "");
}

TEST_F(CodexConfigFiles, FailuresReturnTheSystemErrorAndTouchNothing) {
  writeText(home + "/.codex", "not a folder");
  EXPECT_EQ(writeCodexConfig(kURL, kKey)->message, "mkdir " + home + "/.codex: not a directory");
  EXPECT_EQ(readText(home + "/.codex"), "not a folder");
  ::unlink((home + "/.codex").c_str());

  ::mkdir((home + "/.codex").c_str(), 0755);
  ::mkdir((home + "/.codex/config.toml").c_str(), 0755);
  EXPECT_EQ(writeCodexConfig(kURL, kKey)->message,
            "read " + home + "/.codex/config.toml: is a directory");
  EXPECT_EQ(clearCodexConfig()->message, "read " + home + "/.codex/config.toml: is a directory");
  EXPECT_EQ(readCodexBaseURL(), "");
}
