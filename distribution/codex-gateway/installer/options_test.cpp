#include "options.hpp"

#include <gtest/gtest.h>

#include "constants.hpp"

using namespace installer;
using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, ReadsValuesAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string gateway, apiKey;
    bool uninstall, silent, verify;
  } cases[] = {
      {{}, std::string(kDefaultGatewayURL), "", false, false, false},
      {{"-api-key", "K", "-silent"}, std::string(kDefaultGatewayURL), "K", false, true, false},
      {{"--api-key=K", "--gateway", "G"}, "G", "K", false, false, false},
      {{"-gateway="}, "", "", false, false, false},
      {{"-api-key", "-silent"}, std::string(kDefaultGatewayURL), "-silent", false, false, false},
      {{"-api-key=a=b"}, std::string(kDefaultGatewayURL), "a=b", false, false, false},
      {{"-api-key", "A", "-api-key", "B"},
       std::string(kDefaultGatewayURL),
       "B",
       false,
       false,
       false},
      {{"-silent=false"}, std::string(kDefaultGatewayURL), "", false, false, false},
      {{"-silent", "-silent=0"}, std::string(kDefaultGatewayURL), "", false, false, false},
      {{"-verify=T", "-uninstall=True"}, std::string(kDefaultGatewayURL), "", true, false, true},
      {{"-silent", "plain", "-api-key", "K"},
       std::string(kDefaultGatewayURL),
       "",
       false,
       true,
       false},
      {{"-silent", "-", "-verify"}, std::string(kDefaultGatewayURL), "", false, true, false},
      {{"-silent", "--", "-verify"}, std::string(kDefaultGatewayURL), "", false, true, false},
      {{"-silent", "--", "-bogus"}, std::string(kDefaultGatewayURL), "", false, true, false},
      {{"-silent", "plain", "-bogus"}, std::string(kDefaultGatewayURL), "", false, true, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseOptions(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.message;
    EXPECT_EQ(parsed.options.gateway, c.gateway);
    EXPECT_EQ(parsed.options.apiKey, c.apiKey);
    EXPECT_EQ(parsed.options.uninstall, c.uninstall);
    EXPECT_EQ(parsed.options.silent, c.silent);
    EXPECT_EQ(parsed.options.verify, c.verify);
  }
}

TEST(ParseOptions, SwitchValuesAreTheTwelveAccepted) {
  for (std::string on : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_TRUE(parseOptions({"-silent=" + on}).options.silent) << on;
  for (std::string off : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto parsed = parseOptions({"-silent", "-silent=" + off});
    EXPECT_EQ(parsed.outcome, Outcome::run);
    EXPECT_FALSE(parsed.options.silent) << off;
  }
}

TEST(ParseOptions, HelpInAnyForm) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    EXPECT_EQ(parseOptions({arg}).outcome, Outcome::help) << arg;
  }
  EXPECT_EQ(parseOptions({"-silent", "-h", "-bogus"}).outcome, Outcome::help);
  EXPECT_EQ(parseOptions({"-bogus", "-h"}).outcome, Outcome::error);
}

TEST(ParseOptions, ErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"---silent"}, "bad flag syntax: ---silent"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Silent"}, "flag provided but not defined: -Silent"},
      {{"-gateway"}, "flag needs an argument: -gateway"},
      {{"-silent", "--api-key"}, "flag needs an argument: -api-key"},
      {{"-silent=maybe"}, "invalid boolean value \"maybe\" for -silent: parse error"},
      {{"-verify="}, "invalid boolean value \"\" for -verify: parse error"},
      {{"-uninstall=y\"\\\n"},
       "invalid boolean value \"y\\\"\\\\\\n\" for -uninstall: parse error"},
      {{"-api-key", "K", "-nope", "-silent=maybe"}, "flag provided but not defined: -nope"},
      // -enforce has no key to install and nothing to verify by itself.
      {{"-enforce", "-api-key", "K"}, "-enforce takes no key: install the key as each user"},
      {{"-api-key=", "-enforce"}, "-enforce takes no key: install the key as each user"},
      {{"-enforce", "-verify"}, "-enforce goes with -gateway, -silent and -uninstall only"},
      {{"-verify", "-api-key", "K", "-enforce"},
       "-enforce takes no key: install the key as each user"},
      // -online asks about a key that an install writes or -verify finds.
      {{"-online", "-uninstall"}, "-online goes with an install or -verify only"},
      {{"-verify", "-uninstall", "-online"}, "-online goes with an install or -verify only"},
      {{"-enforce", "-online"}, "-online goes with an install or -verify only"},
      {{"-enforce", "-api-key", "K", "-online"}, "-online goes with an install or -verify only"},
      {{"-mobileconfig", "p", "-online"}, "-online goes with an install or -verify only"},
      // -mobileconfig writes a file for other Macs, before -enforce's lines.
      {{"-mobileconfig", "p", "-api-key", "K"},
       "-mobileconfig goes with -gateway and -silent only"},
      {{"-mobileconfig", "p", "-verify"}, "-mobileconfig goes with -gateway and -silent only"},
      {{"-mobileconfig", "p", "-uninstall"}, "-mobileconfig goes with -gateway and -silent only"},
      {{"-enforce", "-api-key", "K", "-mobileconfig=p"},
       "-mobileconfig goes with -gateway and -silent only"},
      {{"-mobileconfig", "p", "-online", "-verify"},
       "-mobileconfig goes with -gateway and -silent only"},
      {{"-mobileconfig="}, "-mobileconfig needs a file name, or - for standard output"},
      {{"-mobileconfig", ""}, "-mobileconfig needs a file name, or - for standard output"},
      {{"-mobileconfig"}, "flag needs an argument: -mobileconfig"},
      // -user is one user's run, after the lines above.
      {{"-enforce", "-user", "zed"}, "-user goes with an install, -uninstall or -verify only"},
      {{"-mobileconfig", "p", "-user", "zed"},
       "-user goes with an install, -uninstall or -verify only"},
      {{"-enforce", "-verify", "-user", "zed"},
       "-enforce goes with -gateway, -silent and -uninstall only"},
      {{"-user"}, "flag needs an argument: -user"},
      // -dry-run shows the writes of a run that writes, last of all.
      {{"-verify", "-dry-run"}, "-dry-run goes with an install, -uninstall or -enforce only"},
      {{"-mobileconfig", "p", "-dry-run"},
       "-dry-run goes with an install, -uninstall or -enforce only"},
      {{"-mobileconfig", "p", "-user", "zed", "-dry-run"},
       "-user goes with an install, -uninstall or -verify only"},
      {{"-mobileconfig", "p", "-api-key", "K", "-dry-run"},
       "-mobileconfig goes with -gateway and -silent only"},
      // -json is the form of -verify's report, after -dry-run's line.
      {{"-json"}, "-json goes with -verify only"},
      {{"-json", "-uninstall"}, "-json goes with -verify only"},
      {{"-json", "-silent", "-api-key", "K", "-dry-run"}, "-json goes with -verify only"},
      {{"-enforce", "-json"}, "-json goes with -verify only"},
      {{"-mobileconfig", "p", "-json"}, "-json goes with -verify only"},
      {{"-verify=false", "-json"}, "-json goes with -verify only"},
      {{"-json", "-verify", "-dry-run"},
       "-dry-run goes with an install, -uninstall or -enforce only"},
      {{"-json", "-verify", "-enforce"},
       "-enforce goes with -gateway, -silent and -uninstall only"},
      {{"-json", "-mobileconfig", "p", "-verify"},
       "-mobileconfig goes with -gateway and -silent only"},
      {{"-json", "-enforce", "-user", "zed"},
       "-user goes with an install, -uninstall or -verify only"},
      // -codex-only narrows an install, after every line above, -json's too.
      {{"-codex-only", "-uninstall"}, "-codex-only goes with an install only"},
      {{"-verify", "-codex-only"}, "-codex-only goes with an install only"},
      {{"-enforce", "-codex-only"}, "-codex-only goes with an install only"},
      {{"-mobileconfig", "p", "-codex-only"}, "-codex-only goes with an install only"},
      {{"-codex-only", "-uninstall", "-dry-run"}, "-codex-only goes with an install only"},
      {{"-codex-only", "-verify", "-dry-run"},
       "-dry-run goes with an install, -uninstall or -enforce only"},
      {{"-codex-only", "-mobileconfig", "p", "-user", "zed"},
       "-user goes with an install, -uninstall or -verify only"},
      {{"-codex-only", "-json"}, "-json goes with -verify only"},
      {{"-json", "-verify", "-codex-only"}, "-codex-only goes with an install only"},
  };
  for (const auto& c : cases) {
    auto parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::error) << c.args[0];
    EXPECT_EQ(parsed.message, c.message);
  }
}

TEST(UsageText, ListsTheOptionsAlphabetically) {
  EXPECT_EQ(usageText("prog"),
            "Usage of prog:\n"
            "  -api-key string\n"
            "    \ttenant key (sk_vorl_* with messages scope); - reads it from standard input\n"
            "  -codex-only\n"
            "    \twrite only Codex's files (config.toml and the key file), no shell startup "
            "files or environment\n"
            "  -dry-run\n"
            "    \tshow what would change, write nothing\n"
            "  -enforce\n"
            "    \thold every user of this machine to the gateway (needs root)\n"
            "  -gateway string\n"
            "    \tvorl OpenAI-compatible base URL (\u2026/v1) (default \"" +
                std::string(kDefaultGatewayURL) +
                "\")\n"
                "  -json\n"
                "    \tprint -verify's report as JSON\n"
                "  -mobileconfig string\n"
                "    \twrite a macOS configuration profile that holds every user of the Macs it "
                "is installed on to the gateway\n"
                "  -online\n"
                "    \task the gateway whether it takes the key (needs curl)\n"
                "  -silent\n"
                "    \tnon-interactive; requires -api-key\n"
                "  -uninstall\n"
                "    \tremove Codex gateway configuration for this user\n"
                "  -user string\n"
                "    \tact for this user: their home and login shell (needs root)\n"
                "  -verify\n"
                "    \tprint current configuration and exit\n"
                "  -version\n"
                "    \tprint the version and exit\n");
}

TEST(ParseOptions, EnforceGoesWithTheGatewaySilentAndUninstall) {
  auto parsed = parseOptions({"-enforce", "-silent", "-uninstall", "-gateway", "G"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.message;
  EXPECT_TRUE(parsed.options.enforce);
  EXPECT_TRUE(parsed.options.uninstall);
  EXPECT_EQ(parsed.options.gateway, "G");
  // -version wins over everything, -enforce and its wrong companions too.
  parsed = parseOptions({"-enforce", "-api-key", "K", "-verify", "-version"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.message;
  EXPECT_TRUE(parsed.options.version);
  EXPECT_FALSE(parseOptions({"-enforce=false", "-api-key", "K"}).options.enforce);
}

TEST(ParseOptions, OnlineGoesWithAnInstallOrVerify) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-online"},
                                             {"-online", "-silent", "-api-key", "K"},
                                             {"-verify", "-online"},
                                             {"-online", "-uninstall=false"},
                                             {"-online=false", "-uninstall"},
                                             {"-online", "-uninstall", "-version"}}) {
    auto parsed = parseOptions(args);
    EXPECT_EQ(parsed.outcome, Outcome::run) << args[0] << " " << parsed.message;
  }
  EXPECT_TRUE(parseOptions({"-verify", "-online"}).options.online);
}

TEST(ParseOptions, UserDryRunAndCodexOnlyGoWithTheRunsTheyServe) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-user", "zed", "-silent", "-api-key", "-"},
                                             {"-user=zed", "-uninstall"},
                                             {"-verify", "-online", "-user", "zed"},
                                             {"-dry-run", "-silent", "-api-key", "K"},
                                             {"-dry-run", "-uninstall", "-user", "zed"},
                                             {"-dry-run", "-enforce", "-gateway", "G"},
                                             {"-dry-run", "-enforce", "-uninstall"},
                                             {"-codex-only", "-silent", "-api-key", "K"},
                                             {"-codex-only", "-dry-run", "-online", "-user", "zed"},
                                             {"-codex-only", "-uninstall=false"},
                                             {"-codex-only=false", "-uninstall"},
                                             {"-codex-only", "-uninstall", "-version"},
                                             {"-enforce", "-user", "zed", "-version"}}) {
    auto parsed = parseOptions(args);
    EXPECT_EQ(parsed.outcome, Outcome::run) << args[0] << " " << parsed.message;
  }
  EXPECT_EQ(parseOptions({"--user", "zed"}).options.user, "zed");
  EXPECT_TRUE(parseOptions({"-dry-run", "-uninstall"}).options.dryRun);
  EXPECT_TRUE(parseOptions({"-codex-only"}).options.codexOnly);
  EXPECT_FALSE(parseOptions({"-codex-only=0"}).options.codexOnly);
  EXPECT_FALSE(parseOptions({"-silent"}).options.user);
}

TEST(ParseOptions, VerifyTakesTheExpectedGatewayAndKeyAndJSON) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-verify", "-json"},
           {"-json", "-verify", "-user", "zed", "-online", "-gateway", "G", "-api-key", "-"},
           {"-json", "-version"},
           {"-json", "-uninstall", "-verify"}}) {
    auto parsed = parseOptions(args);
    EXPECT_EQ(parsed.outcome, Outcome::run) << args[0] << " " << parsed.message;
  }
  auto parsed = parseOptions({"-verify", "-json", "-gateway", "G"});
  EXPECT_TRUE(parsed.options.json);
  EXPECT_TRUE(parsed.options.gatewayGiven);
  // An empty -gateway is given too: the rules make it the default.
  EXPECT_TRUE(parseOptions({"-verify", "-gateway="}).options.gatewayGiven);
  EXPECT_FALSE(parseOptions({"-verify"}).options.gatewayGiven);
  EXPECT_FALSE(parseOptions({"-verify"}).options.json);
}

TEST(ParseOptions, MobileconfigGoesWithTheGatewayAndSilent) {
  auto parsed = parseOptions({"-mobileconfig", "-", "-silent", "-gateway", "G"});
  ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.message;
  EXPECT_EQ(parsed.options.mobileconfig, "-");
  EXPECT_EQ(parsed.options.gateway, "G");
  EXPECT_FALSE(parseOptions({"-silent"}).options.mobileconfig);
  EXPECT_EQ(parseOptions({"-mobileconfig", "p", "-verify", "-version"}).outcome, Outcome::run);
}
