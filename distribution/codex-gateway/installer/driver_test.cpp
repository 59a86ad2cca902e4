// Runs of the built installer with an environment made from scratch and a
// scratch home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "constants.hpp"
#include "options.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

const std::string kKey = "sk_vorl_0123456789abcdef";
const std::string kDefault(installer::kDefaultGatewayURL);

std::string summary(const std::string& url) {
  return "Installed (Preview).\n\n~/.codex/config.toml openai_base_url=" + url +
         "\nOPENAI_API_KEY=sk_vorl_\u2026 (hidden)\n\nNext:\n"
         "1. Fully quit Codex (CLI / IDE / desktop).\n2. Reopen Codex.\n"
         "3. Run this installer with -verify.\n\nMust NOT call api.openai.com directly.\n"
         "Gateway host needs OPENAI_API_KEY for upstream.\n";
}

class Driver : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::mkdir(log.c_str(), 0755);
  }

  RunResult runWith(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = installerEnv(home, log);
    for (auto& [name, value] : extra) options.env[name] = value;
    options.argv0 = "installer";
    return runInstaller(options);
  }
};

}  // namespace

TEST_F(Driver, OptionErrorsPrintMessageAndUsageWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"---silent"}, "bad flag syntax: ---silent"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1", "-silent"}, "flag provided but not defined: -nope"},
      {{"-silent", "-gateway"}, "flag needs an argument: -gateway"},
      {{"-silent=maybe"}, "invalid boolean value \"maybe\" for -silent: parse error"},
      {{"-silent", "-json", "-api-key", "sk_vorl_k"}, "-json goes with -verify only"},
      {{"-silent", "-uninstall", "-codex-only"}, "-codex-only goes with an install only"},
  };
  std::string before = snapshot(scratch.dir());
  for (const auto& c : cases) {
    auto r = runWith(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + installer::usageText("installer"));
  }
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

TEST_F(Driver, VersionPrintsNameAndVersionWritingNothing) {
  std::string before = snapshot(scratch.dir());
  for (std::string arg : {"-version", "--version", "-version=true"}) {
    auto r = runWith({arg, "-uninstall"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "codex-gateway-installer " + std::string(installer::kVersion) + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

TEST_F(Driver, HelpPrintsUsageWithStatus0) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    auto r = runWith({"-silent", arg, "-bogus"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, installer::usageText("installer"));
  }
}

TEST_F(Driver, EmptyArgumentVectorRunsWithoutCrashing) {
  RunOptions options;
  options.env = installerEnv(home, log);
  options.env["OSASCRIPT_REPLIES"] = scratch.path("replies");
  writeText(scratch.path("replies"), "cancel\n");
  options.emptyArgv = true;
  auto r = runInstaller(options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
}

TEST_F(Driver, RefusedInputsEndThroughFailAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string stdinData;
  } cases[] = {
      {{"-silent"}, "-api-key is required (or run without -silent to be prompted)", ""},
      {{"-silent", "-api-key", " \t "},
       "-api-key is required (or run without -silent to be prompted)",
       ""},
      {{"-silent", "plain", "-api-key", kKey},
       "-api-key is required (or run without -silent to be prompted)",
       ""},
      {{"-silent", "-gateway", "http://gw.example.test/v1"},
       "-api-key is required (or run without -silent to be prompted)",
       ""},
      {{"-silent", "-api-key", "bad key", "-gateway", "http://gw.example.test/v1"},
       "base URL must be https (http is loopback-only)",
       ""},
      {{"-silent", "-api-key", "nope"},
       "key must start with sk_vorl_ and contain no whitespace",
       ""},
      {{"-silent", "-api-key", "sk_vorl_\xff"}, "key must be valid UTF-8", ""},
      {{"-silent", "-api-key", "sk_vorl_a\x1b[0m"}, "key must not contain control characters", ""},
      {{"-silent", "-api-key", kKey, "-gateway", "https://api.openai.com/v1"},
       "refusing OpenAI origin https://api.openai.com/v1 \u2014 use the vorl gateway (default " +
           kDefault + ")",
       ""},
      {{"-silent", "-api-key", kKey, "-gateway", "https://gw.example.test/v1\n/v1"},
       "base URL must not contain white space or control characters",
       ""},
      {{"-silent", "-api-key", kKey, "-gateway", "https://gw.example.test/\xff/v1"},
       "base URL must be valid UTF-8",
       ""},
      // The key as the first line of standard input.
      {{"-silent", "-api-key", "-"},
       "-api-key is required (or run without -silent to be prompted)",
       ""},
      {{"-silent", "-api-key", "-"},
       "-api-key is required (or run without -silent to be prompted)",
       " \r\n" + kKey + "\n"},
      {{"-silent", "-api-key=-"},
       "-api-key is required (or run without -silent to be prompted)",
       ""},
      {{"-silent", "-api-key", "-"},
       "key must start with sk_vorl_ and contain no whitespace",
       "nope\n"},
      {{"-silent", "-api-key", "-"},
       "key must not contain control characters",
       std::string("sk_vorl_a\0b\n", 12)},
  };
  std::string before = snapshot(scratch.dir());
  for (const auto& c : cases) {
    RunOptions options;
    options.args = c.args;
    options.env = installerEnv(home, log);
    options.argv0 = "installer";
    options.stdinData = c.stdinData;  // empty: standard input at its end
    auto r = runInstaller(options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
  }
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

TEST_F(Driver, SilentInstallWritesEveryStoreAndPrintsTheSummary) {
  auto r = runWith({"-silent", "-api-key", kKey});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Wrote openai_base_url to " + home + "/.codex/config.toml\n" +
                       "Wrote the tenant key to " + home + "/.codex/vorl-gateway.key\n" +
                       "Wrote gateway exports to " + home + "/.bashrc\n" +
                       "Wrote gateway exports to " + home + "/.profile\n\n" + summary(kDefault));
  EXPECT_TRUE(exists(home + "/.codex/config.toml"));
  EXPECT_EQ(readText(home + "/.codex/vorl-gateway.key"), kKey + "\n");
  EXPECT_EQ(fileMode(home + "/.codex/vorl-gateway.key"), 0600u);
  EXPECT_TRUE(exists(home + "/.bashrc"));
}

TEST_F(Driver, KeyFromStandardInputNeverStandsInTheCommandLine) {
  // The run waits for its key on a pipe while the command line is read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Env env = installerEnv(home, log);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> strings{"installer", "-silent", "-api-key", "-"};
    for (auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> argv{strings[0].data(), strings[1].data(), strings[2].data(),
                            strings[3].data(), nullptr};
    std::vector<char*> envp;
    for (size_t i = 4; i < strings.size(); ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
    ::execve(kInstaller, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  std::string cmdline;
  for (int tries = 0; tries < 200 && cmdline.find("-api-key") == std::string::npos; ++tries) {
    ::usleep(10000);
    cmdline = readText("/proc/" + std::to_string(pid) + "/cmdline");
  }
  EXPECT_EQ(cmdline, std::string("installer\0-silent\0-api-key\0-\0", 29));
  std::string line = kKey + "\n";
  EXPECT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(readText(home + "/.bashrc").find("export OPENAI_API_KEY='" + kKey + "'"),
            std::string::npos);
}

TEST_F(Driver, KeyFromStandardInputLeavesTheRestForThePrompts) {
  RunOptions options;
  options.args = {"-api-key", "-"};
  options.env = installerEnv(home, log);
  options.env["VORL_INSTALLER_CLI"] = "1";
  options.stdinData = kKey + "\r\nhttps://typed.example.test\n";
  auto r = runInstaller(options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("openai_base_url=https://typed.example.test/v1"), std::string::npos);
  EXPECT_EQ(r.out.find("Tenant key"), std::string::npos);
  EXPECT_NE(readText(home + "/.bashrc").find("export OPENAI_API_KEY='" + kKey + "'"),
            std::string::npos);
}

TEST_F(Driver, SummaryNamesTheUsualPathWhateverCodexHomeIs) {
  std::string codexHome = scratch.path("elsewhere");
  auto r = runWith({"-silent", "-api-key", kKey, "-gateway", "http://localhost:8080"},
                   {{"CODEX_HOME", codexHome + "/"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote openai_base_url to " + codexHome + "/config.toml\n" +
                       "Wrote the tenant key to " + codexHome + "/vorl-gateway.key\n" +
                       "Wrote gateway exports to " + home + "/.bashrc\n" +
                       "Wrote gateway exports to " + home + "/.profile\n\n" +
                       summary("http://localhost:8080/v1"));
}

TEST_F(Driver, EmptyGatewayInstallsTheDefault) {
  auto r = runWith({"-silent", "-gateway=", "-api-key=" + kKey});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(summary(kDefault)), std::string::npos);
}

TEST_F(Driver, InteractionModeFollowsSilentAndTheEnvironment) {
  // Dialog mode shows itself through the osascript stand-in's log; terminal
  // mode through the banner.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cli;
    bool dialog, banner;
  } cases[] = {
      {{"-verify"}, std::nullopt, true, false},
      {{"-verify"}, "true", true, false},
      {{"-verify"}, " 1", true, false},
      {{"-verify"}, "01", true, false},
      {{"-verify"}, "", true, false},
      {{"-verify"}, "1", false, false},
      {{"-verify", "-silent"}, std::nullopt, false, false},
      {{"-uninstall", "-silent"}, std::nullopt, false, false},
      {{"-uninstall"}, "1", false, false},
      {{"-api-key", "nope"}, "1", false, true},
      {{"-api-key", "nope", "-silent"}, "1", false, false},
  };
  for (const auto& c : cases) {
    Env extra;
    if (c.cli) extra["VORL_INSTALLER_CLI"] = *c.cli;
    std::filesystem::remove_all(log);
    ::mkdir(log.c_str(), 0755);
    auto r = runWith(c.args, extra);
    bool sawDialog = false;
    for (const auto& call : loggedCalls(log)) sawDialog |= call[0] == "osascript";
    EXPECT_EQ(sawDialog, c.dialog) << c.args[0] << " cli=" << c.cli.value_or("(unset)");
    EXPECT_EQ(r.out.find("vorlhub \u2014 Codex gateway installer (Preview)\n") == 0, c.banner);
  }
}

TEST_F(Driver, VerifyWinsOverUninstallAndTakesTheGatewayAsExpected) {
  ASSERT_EQ(runWith({"-silent", "-api-key", kKey}).status, 0);
  auto r = runWith({"-silent", "-uninstall", "-verify", "-gateway", "https://x.example.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "openai_base_url / OPENAI_BASE_URL = " + kDefault);
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
            "FAIL: the gateway is " + kDefault + ", not the expected https://x.example.test/v1.\n");
  EXPECT_TRUE(exists(home + "/.bashrc"));
  EXPECT_NE(readText(home + "/.bashrc").find("OPENAI_API_KEY"), std::string::npos);
}

TEST_F(Driver, UninstallPrintsItsLine) {
  ASSERT_EQ(runWith({"-silent", "-api-key", kKey}).status, 0);
  auto r = runWith({"-uninstall", "-silent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Driver, ClosedStdoutDoesNotStopTheInstall) {
  // As in `installer -silent ... | head -0`: the reader is gone before the
  // first line is written, yet every store is written and the status is 0.
  RunOptions options;
  options.args = {"-silent", "-api-key", kKey};
  options.env = installerEnv(home, log);
  options.closedStdout = true;
  auto r = runInstaller(options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readText(home + "/.bashrc").find(kKey), std::string::npos);
  EXPECT_EQ(loggedCalls(log).size(), 2u);
}

TEST_F(Driver, TheKeyNeverReachesOutputOrErrors) {
  std::vector<RunResult> runs;
  Env cli{{"VORL_INSTALLER_CLI", "1"}};
  runs.push_back(runWith({"-silent", "-api-key", kKey}));
  runs.push_back(runWith({"-silent", "-verify"}));
  runs.push_back(runWith({"-silent", "-api-key", kKey, "-gateway", "http://nope.example.test"}));
  runs.push_back(runWith({"-api-key", kKey}, cli));
  runs.push_back(runWith({"-verify"}, cli));
  runs.push_back(runWith({"-uninstall", "-silent"}));
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(kKey.substr(8)), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey.substr(8)), std::string::npos) << r.err;
  }
}
