// -online: what curl is given, and what each of its answers means for the
// report and for an install. Real curl against a TLS stand-in: online_test.sh.
#include "online.hpp"

#include <gtest/gtest.h>

#include "fake_system.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";

}  // namespace

TEST(CurlConfig, EveryValueStaysOneQuotedValue) {
  EXPECT_EQ(curlConfig(kURL, "sk_vorl_abc"),
            "url = \"https://gw.example.test/v1/models\"\n"
            "header = \"Authorization: Bearer sk_vorl_abc\"\n"
            "silent\n"
            "show-error\n"
            "max-time = 10\n"
            "output = \"/dev/null\"\n"
            "write-out = \"%{http_code}\"\n"
            "globoff\n");
  // A key read back by -verify is anything the environment held: a line
  // break in it must not start an option of its own.
  std::string config = curlConfig(kURL, "sk_vorl_a\"b\\c\nurl = \"http://elsewhere\"\r\t\v");
  EXPECT_NE(config.find("header = \"Authorization: Bearer sk_vorl_a\\\"b\\\\c\\nurl = "
                        "\\\"http://elsewhere\\\"\\r\\t\\v\"\n"),
            std::string::npos)
      << config;
  size_t lines = 0;
  for (char c : config) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 8u);
}

TEST(AskGateway, EachAnswerHasItsLineAndItsInstallError) {
  struct Case {
    std::string name;
    bool started;
    int status;
    std::string out, err;
    std::string line;
    std::string installError;  // empty: the install goes on
  } cases[] = {
      {"taken", true, 0, "200", "",
       "OK: the gateway takes the tenant key (GET " + kURL + "/models: 200).", ""},
      {"taken, 204", true, 0, "204", "",
       "OK: the gateway takes the tenant key (GET " + kURL + "/models: 204).", ""},
      {"refused", true, 0, "401", "",
       "FAIL: the gateway refuses the tenant key (GET " + kURL +
           "/models: 401); Codex will not work.",
       "the gateway refuses the tenant key (GET " + kURL + "/models: 401)"},
      {"forbidden", true, 0, "403", "",
       "FAIL: the gateway refuses the tenant key (GET " + kURL +
           "/models: 403); Codex will not work.",
       "the gateway refuses the tenant key (GET " + kURL + "/models: 403)"},
      {"no model list", true, 0, "404", "",
       "Note: the gateway lists no models (GET " + kURL +
           "/models: 404), so its answer says nothing of the key.",
       ""},
      {"another code", true, 0, "502", "",
       "FAIL: the gateway answered GET " + kURL + "/models with 502; Codex may not work.",
       "the gateway answered GET " + kURL + "/models with 502"},
      {"a redirect", true, 0, "301", "",
       "FAIL: the gateway answered GET " + kURL + "/models with 301; Codex may not work.",
       "the gateway answered GET " + kURL + "/models with 301"},
      {"not reached", true, 7, "000",
       "curl: (7) Failed to connect to gw.example.test port 443: Connection refused\n",
       "FAIL: the gateway at " + kURL +
           " could not be reached (Failed to connect to gw.example.test port 443: Connection "
           "refused); Codex will not work.",
       "the gateway at " + kURL +
           " could not be reached (Failed to connect to gw.example.test port 443: Connection "
           "refused)"},
      {"not reached, the proxy variable quoted", true, 5, "000",
       "curl: (5) Unsupported proxy syntax in 'http://p\x1b]0;x\x07:1'\n",
       "FAIL: the gateway at " + kURL +
           " could not be reached (Unsupported proxy syntax in 'http://p\\x1b]0;x\\x07:1'); "
           "Codex will not work.",
       "the gateway at " + kURL +
           " could not be reached (Unsupported proxy syntax in 'http://p\\x1b]0;x\\x07:1')"},
      {"killed, nothing said", true, -1, "", "",
       "FAIL: the gateway at " + kURL +
           " could not be reached (curl: exit status -1); Codex will not work.",
       "the gateway at " + kURL + " could not be reached (curl: exit status -1)"},
      {"no curl", false, -1, "", "", "FAIL: could not ask the gateway: curl was not found.",
       "could not ask the gateway: curl was not found"},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.readingPrograms = [&](const std::string&, const std::vector<std::string>&,
                                 std::optional<std::string_view>) {
      return Finished{c.started, c.status, c.out, c.err};
    };
    GatewayAnswer answer = askGateway(system, kURL, "sk_vorl_secret");
    EXPECT_EQ(system.log, std::vector<std::string>{"read curl -q --config -"}) << c.name;
    ASSERT_EQ(system.readingInputs.size(), 1u);
    EXPECT_EQ(system.readingInputs[0], curlConfig(kURL, "sk_vorl_secret"));
    EXPECT_EQ(onlineLine(answer, kURL), c.line) << c.name;
    auto err = onlineRefusal(answer, kURL);
    EXPECT_EQ(err ? err->message : "", c.installError) << c.name;
  }
}
