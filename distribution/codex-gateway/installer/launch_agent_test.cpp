// The launch agent: read by real property-list parsers, its command run by
// sh, and written, rewritten and removed by whole runs of the installer.
#include "launch_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";
const std::string kKey = "sk_vorl_0123456789abcdef";

// Python's plistlib reads the file, and the binary property list that
// libplist's plistutil makes of it; both must hold the same values, which
// are printed one per NUL-terminated field: the label, RunAtLoad, then each
// program argument.
const char* const kReadBoth = R"(
import plistlib, subprocess, sys
xml = plistlib.load(open(sys.argv[1], 'rb'))
subprocess.run(['plistutil', '-i', sys.argv[1], '-f', 'bin', '-o', sys.argv[2]], check=True)
binary = plistlib.load(open(sys.argv[2], 'rb'))
if xml != binary or set(xml) != {'Label', 'ProgramArguments', 'RunAtLoad'}:
    sys.exit('the two parsers disagree: %r %r' % (xml, binary))
fields = [xml['Label'], str(xml['RunAtLoad'])] + xml['ProgramArguments']
sys.stdout.buffer.write(b''.join(f.encode() + b'\0' for f in fields))
)";

}  // namespace

TEST(LaunchAgent, RealParsersReadItAlikeAndItsCommandSetsBothVariables) {
  for (std::string tool : {"/usr/bin/plistutil", "/usr/bin/python3"})
    if (!exists(tool)) GTEST_SKIP() << "no " << tool << " (scripts/bootstrap installs it)";
  struct Case {
    std::string url, key;
  } cases[] = {
      {kURL, kKey},
      // What XML and the shell could take for their own, as far as the key
      // and URL rules let it in.
      {"https://gw.example.test/a&b'<c>\"d;$(x)/v1", "sk_vorl_&amp;<b>]]>'\"\\$HOME`id`"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    std::string file = scratch.path("agent.plist");
    writeText(file, launchAgentPlist(c.url, c.key));
    auto parsed = runPython(kReadBoth, {file, scratch.path("agent.bin")});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    auto fields = splitFields(parsed.out);
    ASSERT_EQ(fields.size(), 7u) << parsed.out;
    EXPECT_EQ(fields[0], "com.vorlhub.codex-gateway");
    EXPECT_EQ(fields[1], "True");
    EXPECT_EQ(fields[2], "/bin/sh");
    EXPECT_EQ(fields[5], c.url);
    EXPECT_EQ(fields[6], c.key);

    // What launchd would run, as the parsers read it.
    std::string log = scratch.path("log");
    ::mkdir(log.c_str(), 0755);
    RunOptions agent;
    agent.args = std::vector<std::string>(fields.begin() + 3, fields.end());
    agent.env = {{"PATH", std::string(kStandIns) + ":/usr/bin:/bin"}, {"STAND_IN_LOG", log}};
    auto ran = run(fields[2], agent);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<std::vector<std::string>> want = {
        {"launchctl", "setenv", "OPENAI_BASE_URL", c.url},
        {"launchctl", "setenv", "OPENAI_API_KEY", c.key},
    };
    EXPECT_EQ(loggedCalls(log), want);
  }
}

namespace {

class LaunchAgentRuns : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string agent = home + "/Library/LaunchAgents/com.vorlhub.codex-gateway.plist";

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::mkdir((home + "/Library").c_str(), 0700);
    ::mkdir(log.c_str(), 0777);
    writeText(home + "/.bashrc", "alias ll='ls -l'\n");
  }
  RunOptions options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    return o;
  }
  RunOptions installOptions(const std::string& key = kKey, const std::string& url = kURL) {
    return options({"-silent", "-api-key", key, "-gateway", url});
  }
};

}  // namespace

TEST_F(LaunchAgentRuns, InstallReinstallAndUninstallLeaveTheAgentRight) {
  auto r = runInstaller(installOptions());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(agent), launchAgentPlist(kURL, kKey));
  EXPECT_EQ(fileMode(agent), 0600u);
  // The agent's line comes after the last exports line.
  std::string wrote =
      "Wrote gateway exports to " + home + "/.profile\nWrote launch agent to " + agent + "\n";
  EXPECT_NE(r.out.find(wrote), std::string::npos) << r.out;

  // A new key replaces the old one, and an agent made readable by others is
  // made the user's alone again.
  ::chmod(agent.c_str(), 0644);
  const std::string newKey = "sk_vorl_rotated";
  r = runInstaller(installOptions(newKey, "https://other.example.test/v1"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(agent), launchAgentPlist("https://other.example.test/v1", newKey));
  EXPECT_EQ(readText(agent).find(kKey), std::string::npos);
  EXPECT_EQ(fileMode(agent), 0600u);

  r = runInstaller(options({"-silent", "-uninstall"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(agent));
  EXPECT_TRUE(exists(home + "/Library/LaunchAgents"));
  // One empty line stays for each install, as ever.
  EXPECT_EQ(readText(home + "/.bashrc"), "alias ll='ls -l'\n\n\n");
  EXPECT_EQ(loggedCalls(log).back(),
            (std::vector<std::string>{"launchctl", "unsetenv", "OPENAI_API_KEY"}));
}

TEST_F(LaunchAgentRuns, AHomeWithoutLibraryGetsNoAgent) {
  ::rmdir((home + "/Library").c_str());
  auto r = runInstaller(installOptions());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("launch agent"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(home + "/Library"));
  EXPECT_EQ(runInstaller(options({"-silent", "-uninstall"})).status, 0);
  EXPECT_FALSE(exists(home + "/Library"));
}

TEST_F(LaunchAgentRuns, AnAgentThatCannotBeWrittenOrRemovedChangesNothing) {
  // A LaunchAgents folder the user may not write, for a user that file
  // permissions hold back.
  std::string folder = home + "/Library/LaunchAgents";
  ::mkdir(folder.c_str(), 0755);
  writeText(home + "/.codex/config.toml", "model = \"o3\"\n");
  ::chmod(folder.c_str(), 0555);
  auto install = installOptions();
  runUnprivileged(install, scratch.dir());
  std::string before = snapshot(home);
  auto r = runInstaller(install);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: open " + agent + ": permission denied", 0), 0u) << r.err;
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(loggedCalls(log).empty());

  // Installed, then the folder made read-only: the uninstall fails whole,
  // since the agent would put the key back at the next login.
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(runInstaller(install).status, 0);
  ::chmod(folder.c_str(), 0555);
  auto uninstall = options({"-silent", "-uninstall"});
  uninstall.program = install.program;
  uninstall.uid = install.uid;
  before = snapshot(home);
  r = runInstaller(uninstall);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: remove " + agent + ": permission denied\n");
  EXPECT_EQ(snapshot(home), before);
  ::chmod(folder.c_str(), 0755);
}
