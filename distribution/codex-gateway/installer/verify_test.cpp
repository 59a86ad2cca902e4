#include "verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kNote =
    "Note: Codex gateway path is Preview (scrub-forward); durable messages enforcement remains "
    "the Anthropic Supported path.";

}  // namespace

TEST(VerifyReport, LinesFollowTheTwoChecks) {
  struct Case {
    std::string url, key;
    std::string line1, line2, line3, line4;
    int status;
  } cases[] = {
      {"", "", "(not set)", "(not set)", "FAIL: openai_base_url is not set. Run the installer.",
       "FAIL: tenant key missing or not sk_vorl_*.", 1},
      {"https://gw/v1", "sk_vorl_x", "https://gw/v1", "sk_vorl_\u2026 (set)",
       "OK: base URL is https://gw/v1 (not OpenAI).",
       "OK: tenant key prefix looks correct (must include messages scope).", 0},
      {"https://API.OPENAI.COM/v1", "sk_vorl_x", "https://API.OPENAI.COM/v1",
       "sk_vorl_\u2026 (set)", "FAIL: still pointed at OpenAI. Re-run the installer.",
       "OK: tenant key prefix looks correct (must include messages scope).", 1},
      {"https://gw/api.openai.com", "sk_vorl_", "https://gw/api.openai.com", "sk_vorl_\u2026 (set)",
       "FAIL: still pointed at OpenAI. Re-run the installer.",
       "OK: tenant key prefix looks correct (must include messages scope).", 1},
      {" http://remote ", "SK_VORL_x", " http://remote ", "(unexpected prefix)",
       "OK: base URL is  http://remote  (not OpenAI).",
       "FAIL: tenant key missing or not sk_vorl_*.", 1},
      {"https://gw/v1", "sk_vor", "https://gw/v1", "(unexpected prefix)",
       "OK: base URL is https://gw/v1 (not OpenAI).", "FAIL: tenant key missing or not sk_vorl_*.",
       1},
      {"https://gw/v1", "sk_vorl_a b", "https://gw/v1", "sk_vorl_\u2026 (set)",
       "OK: base URL is https://gw/v1 (not OpenAI).",
       "OK: tenant key prefix looks correct (must include messages scope).", 0},
  };
  for (const auto& c : cases) {
    auto report = verifyReport(c.url, c.key);
    EXPECT_EQ(report.text, "openai_base_url / OPENAI_BASE_URL = " + c.line1 +
                               "\nOPENAI_API_KEY  = " + c.line2 + "\n" + c.line3 + "\n" + c.line4 +
                               "\n" + kNote);
    EXPECT_EQ(report.status, c.status) << c.url << " " << c.key;
  }
}

class VerifyRun : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  void SetUp() override { ::mkdir(home.c_str(), 0755); }
  RunResult verify(const Env& extra = {}) {
    RunOptions o;
    o.args = {"-verify", "-silent"};
    o.env = installerEnv(home);
    for (auto& [k, v] : extra) o.env[k] = v;
    return runInstaller(o);
  }
};

TEST_F(VerifyRun, PrintsTheReportByteForByte) {
  auto r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "openai_base_url / OPENAI_BASE_URL = (not set)\nOPENAI_API_KEY  = (not set)\n"
            "FAIL: openai_base_url is not set. Run the installer.\n"
            "FAIL: tenant key missing or not sk_vorl_*.\n" +
                kNote + "\n");

  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_good", "-gateway", "https://gw.example.test"};
  o.env = installerEnv(home);
  ASSERT_EQ(runInstaller(o).status, 0);
  r = verify();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "openai_base_url / OPENAI_BASE_URL = https://gw.example.test/v1\n"
            "OPENAI_API_KEY  = sk_vorl_\u2026 (set)\n"
            "OK: base URL is https://gw.example.test/v1 (not OpenAI).\n"
            "OK: tenant key prefix looks correct (must include messages scope).\n" +
                kNote + "\n");

  // The process environment's key comes before the startup file's.
  r = verify({{"OPENAI_API_KEY", "wrong_prefix"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "openai_base_url / OPENAI_BASE_URL = https://gw.example.test/v1\n"
            "OPENAI_API_KEY  = (unexpected prefix)\n"
            "OK: base URL is https://gw.example.test/v1 (not OpenAI).\n"
            "FAIL: tenant key missing or not sk_vorl_*.\n" +
                kNote + "\n");
}

TEST_F(VerifyRun, ReadsEachValueFromTheFirstStoreThatHoldsIt) {
  writeText(
      home + "/.bashrc",
      "export OPENAI_BASE_URL='https://rc.example.test/v1'\nexport OPENAI_API_KEY='sk_vorl_rc'\n");
  struct Case {
    std::optional<std::string> config;  // none: no config.toml
    Env env;
    std::string url;
    int status;
  } cases[] = {
      {std::nullopt, {}, "https://rc.example.test/v1", 0},
      {std::nullopt,
       {{"OPENAI_BASE_URL", "https://env.example.test/v1"}},
       "https://env.example.test/v1",
       0},
      {"openai_base_url = \"https://API.OpenAI.com/v1\"\n",
       {{"OPENAI_BASE_URL", "https://env.example.test/v1"}},
       "https://API.OpenAI.com/v1",
       1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home + "/.codex/config.toml");
    if (c.config) writeText(home + "/.codex/config.toml", *c.config);
    auto r = verify(c.env);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "openai_base_url / OPENAI_BASE_URL = " + c.url);
    EXPECT_EQ(r.status, c.status) << r.out;
  }
}

TEST_F(VerifyRun, FailsWhenCodexWouldNotUseTheGateway) {
  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_good", "-gateway", "https://gw.example.test/v1"};
  o.env = installerEnv(home);
  ASSERT_EQ(runInstaller(o).status, 0);
  std::string config = home + "/.codex/config.toml";
  std::string installed = readText(config);
  const std::string good =
      "openai_base_url / OPENAI_BASE_URL = https://gw.example.test/v1\n"
      "OPENAI_API_KEY  = sk_vorl_\u2026 (set)\n"
      "OK: base URL is https://gw.example.test/v1 (not OpenAI).\n"
      "OK: tenant key prefix looks correct (must include messages scope).\n" +
      kNote + "\n";
  struct Case {
    std::string name, config, fail;
  } cases[] = {
      {"the install as it is", installed, ""},
      {"not TOML", installed + "model = \n",
       "FAIL: " + config +
           " is not valid TOML (line 11: Error while parsing key-value pair: expected value, "
           "saw '\\n'); Codex will not start.\n"},
      {"our provider taken out", "# edited\nopenai_base_url = \"https://gw.example.test/v1\"\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider not set).\n"},
      {"another provider",
       "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = \"azure\"\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider = \"azure\").\n"},
  };
  for (const auto& c : cases) {
    writeText(config, c.config);
    auto r = verify();
    EXPECT_EQ(r.out, good + c.fail) << c.name;
    EXPECT_EQ(r.status, c.fail.empty() ? 0 : 1) << c.name;
  }
}
