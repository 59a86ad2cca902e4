// The stores together, through runs of the built installer in a scratch home.
#include "env_unix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kKey = "sk_vorl_0123456789abcdef";
const std::string kURL = "https://gw.example.test/v1";

class Stores : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string config = home + "/.codex/config.toml";
  std::string rc = home + "/.bashrc";
  std::string envFile = home + "/.config/environment.d/vorl-codex-gateway.conf";

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::mkdir(log.c_str(), 0777);
  }

  RunOptions options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    return o;
  }
  RunResult install(const Env& extra = {}) {
    auto o = options({"-silent", "-api-key", kKey, "-gateway", kURL});
    for (auto& [k, v] : extra) o.env[k] = v;
    return runInstaller(o);
  }
  RunResult uninstall(const Env& extra = {}) {
    auto o = options({"-silent", "-uninstall"});
    for (auto& [k, v] : extra) o.env[k] = v;
    return runInstaller(o);
  }
};

}  // namespace

TEST_F(Stores, InstallAndUninstallRunLaunchctlWithExactArguments) {
  ASSERT_EQ(install().status, 0);
  ASSERT_EQ(uninstall().status, 0);
  std::vector<std::vector<std::string>> want = {
      {"launchctl", "setenv", "OPENAI_BASE_URL", kURL},
      {"launchctl", "setenv", "OPENAI_API_KEY", kKey},
      {"launchctl", "unsetenv", "OPENAI_BASE_URL"},
      {"launchctl", "unsetenv", "OPENAI_API_KEY"},
  };
  EXPECT_EQ(loggedCalls(log), want);
}

TEST_F(Stores, WithoutLaunchctlInstallAndUninstallStillSucceed) {
  Env noStandIns{{"PATH", "/usr/bin:/bin"}};
  auto r = install(noStandIns);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = uninstall(noStandIns);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Stores, UninstallRemovesEverythingInstallWrote) {
  writeText(rc, "alias ll='ls -l'\n", 0644);
  writeText(config, "model = \"o3\"\n", 0644);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readText(envFile), "OPENAI_BASE_URL=" + kURL + "\nOPENAI_API_KEY=" + kKey + "\n");
  EXPECT_EQ(fileMode(envFile), 0600u);
  EXPECT_EQ(fileMode(home + "/.config"), 0755u);
  EXPECT_EQ(fileMode(home + "/.config/environment.d"), 0755u);

  ASSERT_EQ(uninstall().status, 0);
  EXPECT_FALSE(exists(envFile));
  EXPECT_TRUE(exists(home + "/.config/environment.d"));
  EXPECT_EQ(readText(config), "\nmodel = \"o3\"\n");
  EXPECT_EQ(readText(rc), "alias ll='ls -l'\n\n");
  EXPECT_EQ(fileMode(rc), 0644u);
  EXPECT_EQ(fileMode(config), 0644u);
}

TEST_F(Stores, UninstallOnAnUntouchedHomeCreatesNothing) {
  std::string before = snapshot(home);
  auto r = uninstall();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(Stores, SystemdReadsTheEnvironmentDFile) {
  const char* generator =
      "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (!exists(generator)) GTEST_SKIP() << "no systemd environment generator here";
  ASSERT_EQ(install().status, 0);
  RunOptions o;
  o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  auto r = run(generator, o);
  EXPECT_NE(r.out.find("OPENAI_BASE_URL=" + kURL + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OPENAI_API_KEY=" + kKey + "\n"), std::string::npos) << r.out;
}

TEST_F(Stores, ExistingEnvironmentDFileKeepsItsModeAndLosesOtherLines) {
  writeText(envFile, "OTHER=1\nOPENAI_API_KEY=old\n", 0644);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readText(envFile), "OPENAI_BASE_URL=" + kURL + "\nOPENAI_API_KEY=" + kKey + "\n");
  EXPECT_EQ(fileMode(envFile), 0644u);
}

TEST_F(Stores, EnvironmentDThatCannotBeMadeIsSkippedSilently) {
  writeText(home + "/.config/environment.d", "a file");
  auto r = install();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(home + "/.config/environment.d"), "a file");
  EXPECT_EQ(loggedCalls(log).size(), 2u);
}

TEST(HasEnvironmentD, EtcEnvironmentOrADotConfigFolder) {
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string etc = scratch.path("environment");
  ::mkdir(home.c_str(), 0755);
  ::mkdir(scratch.path("real").c_str(), 0755);
  struct Case {
    std::string name;
    bool etcExists;
    std::function<void()> makeConfig;
    bool want;
  } cases[] = {
      {"nothing", false, [] {}, false},
      {"etc only", true, [] {}, true},
      {"etc as a folder", true, [&] { ::mkdir(etc.c_str(), 0755); }, true},
      {".config folder", false, [&] { ::mkdir((home + "/.config").c_str(), 0755); }, true},
      {".config file", false, [&] { writeText(home + "/.config", ""); }, false},
      {".config dangling link", false, [&] { ::symlink("nowhere", (home + "/.config").c_str()); },
       false},
      {".config link to folder", false,
       [&] { ::symlink(scratch.path("real").c_str(), (home + "/.config").c_str()); }, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home + "/.config");
    std::filesystem::remove_all(etc);
    if (c.etcExists) writeText(etc, "");
    c.makeConfig();
    EXPECT_EQ(hasEnvironmentD(etc, home), c.want) << c.name;
  }
}

TEST_F(Stores, WithoutHomeNothingIsWritten) {
  std::string codexHome = scratch.path("codex");
  ::mkdir(codexHome.c_str(), 0755);
  std::string before = snapshot(scratch.dir());
  auto r = install({{"HOME", ""}, {"CODEX_HOME", codexHome}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);

  r = install({{"HOME", ""}});
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

TEST_F(Stores, UninstallWithoutHomeStillClearsCodexHome) {
  std::string codexHome = scratch.path("codex");
  ASSERT_EQ(install({{"CODEX_HOME", codexHome}}).status, 0);
  std::string rcBefore = readText(rc);
  auto r = uninstall({{"HOME", ""}, {"CODEX_HOME", codexHome}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(readText(codexHome + "/config.toml"), "");
  EXPECT_EQ(readText(rc), rcBefore);
  EXPECT_TRUE(exists(envFile));
  EXPECT_EQ(loggedCalls(log).size(), 2u);  // the install's two setenv calls only
}

TEST_F(Stores, StartupFileThatIsAFolderStopsTheInstallAfterCodex) {
  ::mkdir((home + "/.zshrc").c_str(), 0755);
  auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Wrote openai_base_url to " + config + "\n");
  EXPECT_EQ(r.err, "error: open " + home + "/.zshrc: is a directory\n");
  EXPECT_TRUE(exists(config));
  EXPECT_TRUE(exists(envFile));
  EXPECT_TRUE(loggedCalls(log).empty());
}

TEST_F(Stores, FailedWritesLeaveEveryByteOfTheUsersFiles) {
  // A file size limit makes the rewrite fail after the truncation.
  std::string userConfig = "model = \"o3\"\n" + std::string(3000, '#') + "\n";
  std::string userRC = "export PATH=$HOME/bin:$PATH\n" + std::string(3000, '#') + "\n";
  writeText(config, userConfig, 0644);
  auto o = options({"-silent", "-api-key", kKey, "-gateway", kURL});
  o.fileSizeLimit = userConfig.size() + 10;
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + config + ": file too large\n");
  EXPECT_EQ(readText(config), userConfig);

  // The startup file: stripping it succeeds, the append is cut back.
  ::unlink(config.c_str());
  writeText(rc, userRC, 0644);
  o.fileSizeLimit = userRC.size() + 10;
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + rc + ": file too large\n");
  EXPECT_EQ(readText(rc), userRC);

  // Stripping a block near the top rewrites what follows it in place; when
  // that write fails, the old text comes back.
  std::string withBlock = "# vorlhub Codex gateway\nexport OPENAI_API_KEY='x'\n" + userRC;
  writeText(rc, withBlock, 0644);
  RunOptions un = options({"-silent", "-uninstall"});
  un.fileSizeLimit = 10;
  r = runInstaller(un);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + rc + ": file too large\n");
  EXPECT_EQ(readText(rc), withBlock);
}

TEST_F(Stores, UnreadableAndReadOnlyFiles) {
  writeText(config, "model = \"o3\"\n", 0000);
  writeText(rc, "export A=1\n", 0444);
  auto o = options({"-silent", "-api-key", kKey, "-gateway", kURL});
  runUnprivileged(o, scratch.dir());
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + config + ": permission denied\n");

  // Uninstall passes over the unreadable config.toml and still clears the rest.
  auto u = options({"-silent", "-uninstall"});
  ::chmod(rc.c_str(), 0644);
  writeText(rc, "export A=1\nexport OPENAI_API_KEY='x'\n", 0644);
  runUnprivileged(u, scratch.dir());
  r = runInstaller(u);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(rc), "export A=1\n");

  // A read-only startup file stops the install with the open error.
  ::chmod(config.c_str(), 0644);
  ::chmod(rc.c_str(), 0444);
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + rc + ": permission denied\n");
  EXPECT_EQ(readText(rc), "export A=1\n");
}

TEST_F(Stores, NewFilesAndFoldersGetTheirModes) {
  ASSERT_EQ(install({{"SHELL", "/bin/zsh"}}).status, 0);
  EXPECT_EQ(fileMode(home + "/.codex"), 0755u);
  EXPECT_EQ(fileMode(config), 0600u);
  EXPECT_EQ(fileMode(home + "/.zshrc"), 0600u);
  EXPECT_EQ(fileMode(envFile), 0600u);
}
