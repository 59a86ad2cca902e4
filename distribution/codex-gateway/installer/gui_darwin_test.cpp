#include "gui_darwin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "constants.hpp"
#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(OsaQuote, DoublesBackslashesBeforeEscapingQuotes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"\\\"", R"("\\\"")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"two\nlines\t\u2014", "\"two\nlines\t\u2014\""},
  };
  for (const auto& c : cases) EXPECT_EQ(osaQuote(c.in), c.want) << c.in;
}

TEST(ParseOSAText, TakesTheTextAfterItsLabelUpToAComma) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"button returned:OK, text returned:https://gw/v1\n", "https://gw/v1"},
      {"button returned:OK, text returned:  padded  \n", "padded"},
      {"button returned:OK, text returned:a,b\n", "a"},
      {"button returned:OK, text returned:\n", ""},
      {"  no label here \n", "no label here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOSAText(c.in), c.want) << c.in;
}

namespace {

const std::string kKey = "sk_vorl_dialog";
const std::string kTitle = "with title \"vorl Codex Gateway\"";

std::string promptLine(const std::string& defaultAnswer) {
  return "display dialog \"OpenAI base URL (must end with /v1)\" default answer " +
         osaQuote(defaultAnswer) +
         " buttons {\"Cancel\",\"OK\"} default button \"OK\" with title \"vorl Codex Gateway\"";
}

const std::string kSecretLine =
    "display dialog \"Tenant key (sk_vorl_* with messages scope)\" default answer \"\" with "
    "hidden answer buttons {\"Cancel\",\"OK\"} default button \"OK\" with title \"vorl Codex "
    "Gateway\"";

std::string notifyLine(const std::string& message, const std::string& title, bool stop) {
  return "display dialog " + osaQuote(message) + " buttons {\"OK\"} default button \"OK\" " +
         "with title " + osaQuote(title) + " with icon " + (stop ? "stop" : "note");
}

class Dialogs : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string replies = scratch.path("replies");

  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::mkdir(log.c_str(), 0755);
  }

  RunResult runDialog(std::vector<std::string> args, const std::string& answers) {
    writeText(replies, answers);
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    o.env["OSASCRIPT_REPLIES"] = replies;
    return runInstaller(o);
  }

  std::vector<std::vector<std::string>> dialogs() {
    std::vector<std::vector<std::string>> out;
    for (auto& call : loggedCalls(log))
      if (call[0] == "osascript") out.push_back(call);
    return out;
  }
};

}  // namespace

TEST_F(Dialogs, InstallAsksBothThenShowsTheSummary) {
  std::string gateway = "https://gw.example.test/\"q\\\"/v1";
  auto r = runDialog({"-gateway", gateway}, "ok https://gw.example.test\nok " + kKey + "\nok\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Wrote openai_base_url to " + home + "/.codex/config.toml\n" +
                       "Wrote the tenant key to " + home + "/.codex/vorl-gateway.key\n" +
                       "Wrote gateway exports to " + home + "/.bashrc\n" +
                       "Wrote gateway exports to " + home + "/.profile\n");
  auto calls = dialogs();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", promptLine(gateway)}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"osascript", "-e", kSecretLine}));
  EXPECT_EQ(calls[2][2],
            notifyLine("Installed (Preview).\n\n~/.codex/config.toml "
                       "openai_base_url=https://gw.example.test/v1\nOPENAI_API_KEY=sk_vorl_\u2026 "
                       "(hidden)\n\nNext:\n1. Fully quit Codex (CLI / IDE / desktop).\n2. Reopen "
                       "Codex.\n3. Run this installer with -verify.\n\nMust NOT call "
                       "api.openai.com directly.\nGateway host needs OPENAI_API_KEY for upstream.",
                       "vorl Codex Gateway", false));
  EXPECT_NE(readText(home + "/.bashrc").find(kKey), std::string::npos);
}

TEST_F(Dialogs, AKeyThatWouldNotReachEveryStoreWholeIsRefused) {
  struct Case {
    std::string key, message;
  } cases[] = {
      {"sk_vorl_a\x1b[0m", "key must not contain control characters"},
      {"sk_vorl_\xff", "key must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(log);
    ::mkdir(log.c_str(), 0755);
    std::string before = snapshot(home);
    auto r = runDialog({}, "ok https://gw.example.test\nok " + c.key + "\nok\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(home), before);
    auto calls = dialogs();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2][2], notifyLine("error: " + c.message, "vorl Codex Gateway", true));
  }
}

TEST_F(Dialogs, KeyOnTheCommandLineSkipsOnlyTheKeyDialog) {
  auto r = runDialog({"-api-key", kKey}, "ok https://gw.example.test/v1\nok\n");
  EXPECT_EQ(r.status, 0);
  auto calls = dialogs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][2], promptLine(std::string(kDefaultGatewayURL)));
}

TEST_F(Dialogs, CancelInTheFirstDialogStopsBeforeAnythingIsWritten) {
  std::string before = snapshot(home);
  auto r = runDialog({}, "cancel\nok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(home), before);
  auto calls = dialogs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][2],
            notifyLine("error: osascript: exit status 1 (0:120: execution error: User canceled. "
                       "(-128))",
                       "vorl Codex Gateway", true));
}

TEST_F(Dialogs, AnswersAreCutAtACommaAndAnEmptyURLIsTheDefault) {
  auto r = runDialog({}, "ok https://a.example.test,/v1\nok " + kKey + "\nok\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(readText(home + "/.codex/config.toml").find("\"https://a.example.test/v1\""),
            std::string::npos);

  r = runDialog({}, "ok \nok " + kKey + "\nok\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      readText(home + "/.codex/config.toml").find("\"" + std::string(kDefaultGatewayURL) + "\""),
      std::string::npos);
}

TEST_F(Dialogs, UninstallAndVerifyShowTheirTextWithTheRightIcon) {
  auto r = runDialog({"-uninstall"}, "ok\n");
  EXPECT_EQ(r.status, 0);
  r = runDialog({"-verify"}, "ok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto calls = dialogs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][2],
            notifyLine("Uninstalled. Fully quit Codex so it drops the old configuration.",
                       "vorl Codex Gateway", false));
  EXPECT_EQ(calls[1][2],
            notifyLine("openai_base_url / OPENAI_BASE_URL = (not set)\nOPENAI_API_KEY  = (not "
                       "set)\nFAIL: openai_base_url is not set. Run the installer.\nFAIL: tenant "
                       "key missing or not sk_vorl_*.\nNote: Codex gateway path is Preview "
                       "(scrub-forward); durable messages enforcement remains the Anthropic "
                       "Supported path.\nFAIL: " +
                           home +
                           "/.codex/config.toml does not exist; Codex will not use the "
                           "gateway.\nFAIL: " +
                           home +
                           "/.codex/vorl-gateway.key does not exist: Codex has no tenant key to "
                           "send. Run the installer.",
                       "vorl Codex Gateway \u2014 verify", true));
}

TEST_F(Dialogs, PassingVerifyShowsTheNoteIcon) {
  ASSERT_EQ(runDialog({"-api-key", kKey}, "ok https://gw.example.test\nok\n").status, 0);
  std::filesystem::remove_all(log);
  ::mkdir(log.c_str(), 0755);
  auto r = runDialog({"-verify"}, "ok\n");
  EXPECT_EQ(r.status, 0);
  auto calls = dialogs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0][2].ends_with("with icon note"));
}

TEST_F(Dialogs, MessagesThatCannotBeShownGoToStandardError) {
  // No dialog can be shown: the first question fails and so does the stop
  // dialog, whose message is then printed.
  auto r = runDialog({}, "fail\nfail\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: osascript: exit status 1 (0:0: execution error: No user interaction allowed. "
            "(-1713))\n");
}

TEST_F(Dialogs, WithoutOsascriptTheTerminalAsks) {
  // No osascript anywhere on PATH, as on every Linux machine: the run asks in
  // the terminal, and the reports go to standard output.
  RunOptions o;
  o.env = installerEnv(home);
  o.env["PATH"] = "/usr/bin:/bin";
  o.stdinData = "https://gw.example.test\nsk_vorl_typed\n";
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("vorlhub \u2014 Codex gateway installer (Preview)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("OpenAI base URL ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tenant key (sk_vorl_* with messages scope): "), std::string::npos);
  EXPECT_NE(r.out.find("Installed (Preview)."), std::string::npos) << r.out;
  EXPECT_NE(readText(home + "/.bashrc").find("sk_vorl_typed"), std::string::npos);

  o.stdinData.reset();
  o.args = {"-verify"};
  r = runInstaller(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("openai_base_url / OPENAI_BASE_URL = https://gw.example.test/v1\n", 0), 0u)
      << r.out;
  EXPECT_EQ(r.err, "");
  o.args = {"-uninstall"};
  r = runInstaller(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(r.err, "");

  // An osascript that is there but is no program (not executable) is not
  // found either; one that is found and fails is dialog mode as before.
  std::string bin = scratch.path("bin");
  writeText(bin + "/osascript", "not a program\n", 0644);
  o.env["PATH"] = bin + ":/usr/bin:/bin";
  o.args = {"-verify"};
  r = runInstaller(o);
  EXPECT_EQ(r.out.rfind("openai_base_url / OPENAI_BASE_URL = (not set)\n", 0), 0u) << r.out;
  writeText(bin + "/osascript", "#!/bin/sh\nexit 1\n", 0755);
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("openai_base_url / OPENAI_BASE_URL = (not set)\n", 0), 0u) << r.err;
}

TEST(RunOSA, ReportsHowOsascriptEnded) {
  Scratch scratch;
  std::string bin = scratch.path("bin");
  writeText(bin + "/osascript", "#!/bin/sh\necho out; echo err >&2; echo out2; exit 3\n", 0755);
  std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", bin.c_str(), 1);
  auto r = runOSA("x");
  EXPECT_EQ(r.error->message, "osascript: exit status 3 (out\nerr\nout2)");
  EXPECT_EQ(r.value, "");

  writeText(bin + "/osascript", "#!/bin/sh\nprintf ' %s|%s ' \"$1\" \"$2\"\n", 0755);
  r = runOSA("say \"hi\"; do shell script \"x\"");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, " -e|say \"hi\"; do shell script \"x\" ");

  writeText(bin + "/osascript", "#!/bin/sh\nkill -KILL $$\n", 0755);
  r = runOSA("x");
  EXPECT_EQ(r.error->message, "osascript: signal: killed ()");
  ::setenv("PATH", savedPath.c_str(), 1);
}
