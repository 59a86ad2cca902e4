// The launch agent that earlier installs wrote: whole runs of the installer
// remove it wherever they find it, and write none.
#include "launch_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";
const std::string kKey = "sk_vorl_0123456789abcdef";

class LaunchAgentRuns : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string folder = home + "/Library/LaunchAgents";
  std::string agent = folder + "/com.vorlhub.codex-gateway.plist";

  void SetUp() override {
    std::filesystem::create_directories(folder);
    ::mkdir(log.c_str(), 0777);
    writeText(home + "/.bashrc", "alias ll='ls -l'\n");
  }
  RunOptions options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    return o;
  }
  RunOptions installOptions() { return options({"-silent", "-api-key", kKey, "-gateway", kURL}); }
  // An earlier install's agent, which set an old key at every login.
  void earlierAgent() { writeText(agent, "<plist>sk_vorl_old</plist>\n", 0600); }
};

}  // namespace

TEST_F(LaunchAgentRuns, InstallAndUninstallRemoveAnEarlierInstallsAgent) {
  const std::string removed = "Removed the launch agent " + agent + "\n";
  earlierAgent();
  auto r = runInstaller(installOptions());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(agent));
  EXPECT_TRUE(exists(folder));
  // The last of the store lines, after every Wrote and Made line.
  EXPECT_NE(r.out.find("Made " + home + "/.bashrc private (mode 0600): it holds the tenant key\n" +
                       removed + "\nInstalled (Preview)."),
            std::string::npos)
      << r.out;

  // None is written again, and a run with none to remove says nothing of it.
  r = runInstaller(installOptions());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(agent));
  EXPECT_EQ(r.out.find("launch agent"), std::string::npos) << r.out;

  earlierAgent();
  r = runInstaller(options({"-silent", "-uninstall"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, removed + "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_FALSE(exists(agent));
}

TEST_F(LaunchAgentRuns, ALinkGoesAFolderStaysAHomeWithoutOneGetsNone) {
  // A link of that name is removed, what it points to stays.
  std::string elsewhere = scratch.path("dotfiles-agent.plist");
  writeText(elsewhere, "<plist/>\n");
  std::filesystem::create_symlink(elsewhere, agent);
  ASSERT_EQ(runInstaller(installOptions()).status, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(agent));
  EXPECT_EQ(readText(elsewhere), "<plist/>\n");

  // A folder of that name is nobody's agent.
  std::filesystem::create_directories(agent);
  auto r = runInstaller(options({"-silent", "-uninstall"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(agent));
  EXPECT_EQ(r.out.find("launch agent"), std::string::npos) << r.out;

  // No Library is ever made.
  std::filesystem::remove_all(home + "/Library");
  ASSERT_EQ(runInstaller(installOptions()).status, 0);
  EXPECT_FALSE(exists(home + "/Library"));
}

TEST_F(LaunchAgentRuns, AnAgentThatCannotBeRemovedChangesNothing) {
  // It would set the old key again at the next login: install and
  // uninstall fail whole, for a user that file permissions hold back.
  writeText(home + "/.codex/config.toml", "model = \"o3\"\n");
  earlierAgent();
  ::chmod(folder.c_str(), 0555);
  for (auto args : std::vector<std::vector<std::string>>{
           {"-silent", "-api-key", kKey, "-gateway", kURL}, {"-silent", "-uninstall"}}) {
    auto o = options(args);
    runUnprivileged(o, scratch.dir());
    std::string before = snapshot(home);
    auto r = runInstaller(o);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err, "error: remove " + agent + ": permission denied\n") << args[1];
    EXPECT_EQ(snapshot(home), before) << args[1];
    EXPECT_TRUE(loggedCalls(log).empty()) << args[1];
  }
  ::chmod(folder.c_str(), 0755);
}
