#include "verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "base64.hpp"
#include "codex_verdict.hpp"
#include "constants.hpp"
#include "fake_system.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "text.hpp"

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
      // A host a resolver reads as the OpenAI one.
      {"https://api\u3002openai\u3002com/v1", "sk_vorl_x", "https://api\u3002openai\u3002com/v1",
       "sk_vorl_\u2026 (set)", "FAIL: still pointed at OpenAI. Re-run the installer.",
       "OK: tenant key prefix looks correct (must include messages scope).", 1},
      {"https://api%2eopenai%2ecom/v1", "sk_vorl_x", "https://api%2eopenai%2ecom/v1",
       "sk_vorl_\u2026 (set)", "FAIL: still pointed at OpenAI. Re-run the installer.",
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
    EXPECT_EQ(report.text(), "openai_base_url / OPENAI_BASE_URL = " + c.line1 +
                                 "\nOPENAI_API_KEY  = " + c.line2 + "\n" + c.line3 + "\n" +
                                 c.line4 + "\n" + kNote);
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
  const std::string keyFile = home + "/.codex/vorl-gateway.key";
  auto r = verify();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "openai_base_url / OPENAI_BASE_URL = (not set)\nOPENAI_API_KEY  = (not set)\n"
            "FAIL: openai_base_url is not set. Run the installer.\n"
            "FAIL: tenant key missing or not sk_vorl_*.\n" +
                kNote + "\nFAIL: " + home +
                "/.codex/config.toml does not exist; Codex will not use the gateway.\nFAIL: " +
                keyFile + " does not exist: Codex has no tenant key to send. Run the installer.\n");
  const std::string keyOK = "OK: " + keyFile +
                            " holds the tenant key that Codex sends (sk_vorl_\u2026), readable "
                            "by this user alone.\n";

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
                kNote + "\n" + keyOK);

  // The process environment's key comes before the startup file's; Codex
  // sends the file's, whatever the environment holds.
  r = verify({{"OPENAI_API_KEY", "wrong_prefix"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "openai_base_url / OPENAI_BASE_URL = https://gw.example.test/v1\n"
            "OPENAI_API_KEY  = (unexpected prefix)\n"
            "OK: base URL is https://gw.example.test/v1 (not OpenAI).\n"
            "FAIL: tenant key missing or not sk_vorl_*.\n" +
                kNote + "\n" + keyOK +
                "Note: OPENAI_API_KEY in this environment is not the key Codex sends; open a new "
                "terminal.\n");
}

TEST_F(VerifyRun, ReadsEachValueFromTheFirstStoreThatHoldsIt) {
  writeText(
      home + "/.bashrc",
      "export OPENAI_BASE_URL='https://rc.example.test/v1'\nexport OPENAI_API_KEY='sk_vorl_rc'\n");
  writeText(home + "/.codex/vorl-gateway.key", "sk_vorl_rc\n", 0600);
  struct Case {
    std::optional<std::string> config;  // none: no config.toml
    Env env;
    std::string url;
    int status;
  } cases[] = {
      // Without config.toml Codex does not use the gateway: the report still
      // reads the other stores, and fails.
      {std::nullopt, {}, "https://rc.example.test/v1", 1},
      {std::nullopt,
       {{"OPENAI_BASE_URL", "https://env.example.test/v1"}},
       "https://env.example.test/v1",
       1},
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

TEST_F(VerifyRun, ACodexThatLeavesAHelperBehindIsAnsweredAndNothingOutlivesTheRun) {
  // A codex that answers and ends, its helper still holding its output: in
  // its process group, or in a session of its own.
  std::string bin = scratch.path("bin");
  std::string pidFile = scratch.path("helper");
  ::mkdir(bin.c_str(), 0755);
  for (const std::string start : {"", "setsid "}) {
    writeText(bin + "/codex",
              "#!/bin/sh\n" + start + "sleep 300 &\necho $! >'" + pidFile +
                  "'\necho '{\"appServerVersion\":\"9.9\"}'\n",
              0755);
    auto r = verify({{"PATH", bin + ":" + installerEnv(home).at("PATH")}});
    EXPECT_NE(r.out.find("\nOK: the Codex on PATH (9.9) loads this configuration.\n"),
              std::string::npos)
        << start << r.out;
    std::string pid = readText(pidFile);
    std::string stat = readText("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    // Gone, or a zombie of init's not yet reaped.
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << start << stat;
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
  const std::string keyOK = "OK: " + home +
                            "/.codex/vorl-gateway.key holds the tenant key that Codex sends "
                            "(sk_vorl_\u2026), readable by this user alone.\n";
  struct Case {
    std::string name, config, fail;
  } cases[] = {
      {"the install as it is", installed, ""},
      {"not TOML", installed + "model = \n",
       "FAIL: " + config +
           " is not valid TOML (line 12: Error while parsing key-value pair: expected value, "
           "saw '\\n'); Codex will not start.\n"},
      {"our provider taken out", "# edited\nopenai_base_url = \"https://gw.example.test/v1\"\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider not set).\n"},
      {"another provider",
       "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = \"azure\"\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider = \"azure\").\n"},
      // A value that is no string, as TOML on one line.
      {"a provider that is no string",
       "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = ['']\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider = [ '' ]).\n"},
      {"a provider that is a number",
       "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = 7\n",
       "FAIL: " + config + " does not select the gateway provider (model_provider = 7).\n"},
  };
  for (const auto& c : cases) {
    writeText(config, c.config);
    auto r = verify();
    EXPECT_EQ(r.out, good + c.fail + keyOK) << c.name;
    EXPECT_EQ(r.status, c.fail.empty() ? 0 : 1) << c.name;
  }
}

namespace {

// The forced values of com.openai.codex that device management installed,
// as `defaults read` gives them, through the System seam.
class ManagedProfiles : public ::testing::Test {
protected:
  FakeSystem system;
  const std::string url = "https://gw.example.test/v1";
  const std::string dir = "/Library/Managed Preferences";
  const std::string userPlist = dir + "/u/com.openai.codex.plist";
  const std::string machinePlist = dir + "/com.openai.codex.plist";
  // By the plist's path without .plist, then the key.
  std::map<std::string, std::map<std::string, std::string>> forced;

  void SetUp() override {
    system.env = {{"HOME", "/home/u"}, {"OPENAI_BASE_URL", url}, {"OPENAI_API_KEY", "sk_vorl_x"}};
    system.folder("/home/u/.codex");
    system.file("/home/u/.codex/config.toml", "model_provider = \"vorl-gateway\"\n");
    system.file("/home/u/.codex/vorl-gateway.key", "sk_vorl_x\n", 0600);
    system.readingPrograms = [this](const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::optional<std::string_view> input) {
      Finished done{true, 1, "", ""};
      if (program != "defaults" || args.size() != 3 || args[0] != "read" || input) return done;
      auto domain = forced.find(args[1]);
      if (domain == forced.end() || domain->second.count(args[2]) == 0) return done;
      return Finished{true, 0, domain->second[args[2]] + "\n", ""};
    };
  }
  // Each case of a table on a machine of its own: the home as SetUp makes
  // it and the Managed Preferences folder, nothing forced.
  void startAfresh() {
    system.entries.clear();
    SetUp();
    forced.clear();
    system.folder(dir);
  }
  void force(const std::string& plist, const std::string& key, const std::string& value) {
    system.folder(dirName(plist));
    system.file(plist, "");
    forced[plist.substr(0, plist.size() - 6)][key] = value;
  }
  static std::string requirement(const std::string& provider, const std::string& baseURL) {
    return base64Encode("model_provider = \"" + provider +
                        "\"\nmodel_providers.vorl-gateway.base_url = \"" + baseURL + "\"\n");
  }
  // The lines after the five of every report, but for the key file's.
  std::vector<std::string> tail(const Report& report) {
    std::string after = report.text().substr(report.text().find(kNote) + kNote.size());
    std::vector<std::string> lines;
    for (size_t at = 0; at < after.size();) {
      size_t end = after.find('\n', at + 1);
      lines.push_back(after.substr(at + 1, end == std::string::npos ? end : end - at - 1));
      at = end;
    }
    std::erase_if(lines, [](const std::string& line) {
      return line.find("vorl-gateway.key holds the tenant key") != std::string::npos;
    });
    return lines;
  }
};

std::string holds(const std::string& name) {
  return "OK: " + name + " holds every user of this machine to the gateway provider.";
}
std::string selects(const std::string& name, const std::string& provider) {
  return "FAIL: " + name + " selects another model provider (model_provider = \"" + provider +
         "\"); Codex will not use the gateway.";
}

}  // namespace

TEST_F(ManagedProfiles, NoFolderNoDefaults) {
  system.file("/etc/codex/requirements.toml", "model_provider = \"corp\"\n");
  Report report = verifyRun(system, AskGateway::no);
  EXPECT_EQ(tail(report),
            std::vector<std::string>{selects("/etc/codex/requirements.toml", "corp")});
  EXPECT_TRUE(system.calls("read").empty());
  // The folder there, and no plist in it: still nothing to ask.
  system.folder(dir);
  report = verifyRun(system, AskGateway::no);
  EXPECT_TRUE(system.calls("read").empty());
}

TEST_F(ManagedProfiles, TheProfilesRequirementsHoldOverTheFileBothWays) {
  const std::string userReq = userPlist + " (requirements_toml_base64)";
  const std::string machineReq = machinePlist + " (requirements_toml_base64)";
  const std::string machineConfig = machinePlist + " (config_toml_base64)";
  const std::string file = "/etc/codex/requirements.toml";
  struct Case {
    std::string name;
    std::string requirementsFile;
    std::vector<std::tuple<std::string, std::string, std::string>> values;  // plist, key, value
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"the profile holds over a file that picks another provider",
       "model_provider = \"corp\"\n",
       {{userPlist, "requirements_toml_base64", requirement("vorl-gateway", url)}},
       {holds(userReq)},
       0},
      {"a profile that picks another provider holds over a file that holds to the gateway",
       "model_provider = \"vorl-gateway\"\nmodel_providers.vorl-gateway.base_url = \"" + url +
           "\"\n",
       {{userPlist, "requirements_toml_base64", requirement("corp", url)}},
       {selects(userReq, "corp")},
       1},
      {"our provider at another URL",
       "",
       {{machinePlist, "requirements_toml_base64",
         requirement("vorl-gateway", "https://elsewhere.example.test/v1")}},
       {"FAIL: " + machineReq +
        " sends the gateway provider's requests to https://elsewhere.example.test/v1; Codex will "
        "not use the gateway."},
       1},
      {"not base64",
       "",
       {{machinePlist, "requirements_toml_base64", "bm90!!"}},
       {"FAIL: " + machineReq + " is not valid (not base64); Codex will not start."},
       1},
      {"not TOML, and the file's own fault still shown",
       "x = [\n",
       {{machinePlist, "config_toml_base64", base64Encode("model_provider = \n")},
        {machinePlist, "requirements_toml_base64", requirement("vorl-gateway", url)}},
       {"FAIL: " + file +
            " is not valid TOML (line 1: Error while parsing array: encountered end-of-file); "
            "Codex will not start.",
        holds(machineReq),
        "FAIL: " + machineConfig +
            " is not valid (line 1: Error while parsing key-value pair: expected value, saw "
            "'\\n'); Codex will not start."},
       1},
      {"a managed config that picks another provider",
       "",
       {{machinePlist, "config_toml_base64", base64Encode("model_provider = \"corp\"\n")}},
       {selects(machineConfig, "corp")},
       1},
      {"the requirement holds over it",
       "",
       {{machinePlist, "config_toml_base64", base64Encode("model_provider = \"corp\"\n")},
        {userPlist, "requirements_toml_base64", requirement("vorl-gateway", url)}},
       {holds(userReq)},
       0},
      {"the user's before the machine's, the first that sets a provider in force",
       "",
       {{machinePlist, "requirements_toml_base64", requirement("corp", url)},
        {userPlist, "requirements_toml_base64", requirement("vorl-gateway", url)},
        {userPlist, "config_toml_base64", base64Encode("model_provider = \"corp\"\n")}},
       {holds(userReq), selects(machineReq, "corp")},
       1},
  };
  for (const auto& c : cases) {
    startAfresh();
    if (!c.requirementsFile.empty()) system.file(file, c.requirementsFile);
    for (const auto& [plist, key, value] : c.values) force(plist, key, value);
    Report report = verifyRun(system, AskGateway::no);
    EXPECT_EQ(tail(report), c.lines) << c.name << "\n" << report.text();
    EXPECT_EQ(report.status, c.status) << c.name;
  }
}

TEST_F(ManagedProfiles, AProfileThatHoldsSilencesTheUsersOwnProvider) {
  system.folder("/home/u/.codex");
  system.file("/home/u/.codex/config.toml", "model_provider = \"mine\"\n");
  Report report = verifyRun(system, AskGateway::no);
  EXPECT_EQ(tail(report),
            std::vector<std::string>{"FAIL: /home/u/.codex/config.toml does not select the "
                                     "gateway provider (model_provider = \"mine\")."});
  force(userPlist, "requirements_toml_base64", requirement("vorl-gateway", url));
  report = verifyRun(system, AskGateway::no);
  EXPECT_EQ(tail(report),
            std::vector<std::string>{holds(userPlist + " (requirements_toml_base64)")});
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(system.calls("read defaults"),
            (std::vector<std::string>{
                "read defaults read " + dir + "/u/com.openai.codex requirements_toml_base64",
                "read defaults read " + dir + "/u/com.openai.codex config_toml_base64"}));
}

namespace {

// Makes a binary property list, as device management leaves them.
void writeBinaryPlist(const std::string& path, const std::map<std::string, std::string>& values) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string script =
      "import plistlib, sys\n"
      "values = dict(zip(sys.argv[2::2], sys.argv[3::2]))\n"
      "plistlib.dump(values, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n";
  std::vector<std::string> args = {path};
  for (const auto& [key, value] : values) {
    args.push_back(key);
    args.push_back(value);
  }
  ASSERT_EQ(runPython(script, args).status, 0);
}

}  // namespace

TEST(ManagedProfilesOnDisk, DefaultsReadsTheForcedValuesWhereTheFolderExists) {
  if (auto why = privateLibraryUnavailable()) GTEST_SKIP() << *why;
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string library = scratch.path("library");
  ::mkdir(home.c_str(), 0755);
  ::mkdir(log.c_str(), 0755);
  ::mkdir(library.c_str(), 0755);
  const std::string url = "https://gw.example.test/v1";
  RunOptions o;
  o.env = installerEnv(home, log);
  o.privateLibrary = library;
  o.args = {"-silent", "-api-key", "sk_vorl_user", "-gateway", url};
  ASSERT_EQ(runInstaller(o).status, 0);
  o.args = {"-silent", "-verify"};
  std::filesystem::remove_all(log);
  ::mkdir(log.c_str(), 0755);

  // No folder of managed preferences: nothing asked of defaults.
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(loggedCalls(log).empty());

  const std::string managed = library + "/Managed Preferences";
  const std::string name = "/Library/Managed Preferences/com.openai.codex.plist";
  writeBinaryPlist(
      managed + "/com.openai.codex.plist",
      {{"requirements_toml_base64", base64Encode("model_provider = \"vorl-gateway\"\n"
                                                 "model_providers.vorl-gateway.base_url = \"" +
                                                 url + "\"\n")}});
  // An admin's requirements.toml that picks another provider is held over.
  PrivateEtc etc(scratch.path("etc"));
  etc.put("requirements.toml", "model_provider = \"corp\"\n");
  etc.use(o);
  r = runInstaller(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("vorl-gateway.key holds the tenant key that Codex sends (sk_vorl_\u2026), "
                       "readable by this user alone.\nOK: " +
                       name +
                       " (requirements_toml_base64) holds every user of this machine to the "
                       "gateway provider.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("/etc/codex/requirements.toml"), std::string::npos) << r.out;
  auto calls = loggedCalls(log);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"defaults", "read",
                                                "/Library/Managed Preferences/com.openai.codex",
                                                "requirements_toml_base64"}));

  // A profile that picks another provider: the Mac's requests go past the
  // gateway, whatever requirements.toml says.
  writeBinaryPlist(managed + "/com.openai.codex.plist",
                   {{"requirements_toml_base64", base64Encode("model_provider = \"corp\"\n")}});
  etc.put("requirements.toml",
          "model_provider = \"vorl-gateway\"\n"
          "model_providers.vorl-gateway.base_url = \"" +
              url + "\"\n");
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nFAIL: " + name +
                       " (requirements_toml_base64) selects another model provider "
                       "(model_provider = \"corp\"); Codex will not use the gateway.\n"),
            std::string::npos)
      << r.out;
}

TEST(VerifyKeyFile, SaysWhatCodexSendsAndToWhomItIsReadable) {
  const std::string keyFile = "/home/u/.codex/vorl-gateway.key";
  const std::string noKey = ": Codex has no tenant key to send.";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    mode_t mode = 0600;
    int failRead = 0;
    bool folder = false;
    std::optional<std::string> envKey;  // OPENAI_API_KEY in the environment
    std::vector<std::string> lines;
    // An earlier build's uninstall moved a folder in its place aside.
    bool movedAside = false;
  } cases[] = {
      {"none yet",
       std::nullopt,
       0600,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile + " does not exist" + noKey + " Run the installer."}},
      {"a folder in its place",
       std::nullopt,
       0600,
       0,
       true,
       std::nullopt,
       {"FAIL: " + keyFile +
        " cannot be read by this user (is a directory); Codex has no tenant "
        "key to send."}},
      {"not readable",
       "sk_vorl_k\n",
       0600,
       EACCES,
       false,
       std::nullopt,
       {"FAIL: " + keyFile +
        " cannot be read by this user (permission denied); Codex has no "
        "tenant key to send."}},
      {"empty",
       "",
       0600,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile + " holds no sk_vorl_* tenant key; Codex has no tenant key to send."}},
      {"another key",
       "sk-openai-1\n",
       0600,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile + " holds no sk_vorl_* tenant key; Codex has no tenant key to send."}},
      {"readable by the group",
       "sk_vorl_k\n",
       0640,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile +
        " can be read by other users (mode 0640); run the installer to make it private."}},
      {"readable by others, not the group",
       "sk_vorl_k\n",
       0604,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile +
        " can be read by other users (mode 0604); run the installer to make it private."}},
      {"private, blanks around it",
       " sk_vorl_k \nmore\n",
       0400,
       0,
       false,
       std::nullopt,
       {"OK: " + keyFile +
        " holds the tenant key that Codex sends (sk_vorl_\u2026), readable by this user alone."}},
      {"an old key in the environment",
       "sk_vorl_new\n",
       0600,
       0,
       false,
       "sk_vorl_old",
       {"OK: " + keyFile +
            " holds the tenant key that Codex sends (sk_vorl_\u2026), readable by this user "
            "alone.",
        "Note: OPENAI_API_KEY in this environment is not the key Codex sends; open a new "
        "terminal."}},
      {"the same key in the environment",
       "sk_vorl_new\n",
       0600,
       0,
       false,
       "sk_vorl_new",
       {"OK: " + keyFile +
        " holds the tenant key that Codex sends (sk_vorl_\u2026), readable by this user alone."}},
      {"a folder an earlier uninstall moved aside",
       std::nullopt,
       0600,
       0,
       false,
       std::nullopt,
       {"FAIL: " + keyFile + " does not exist" + noKey + " Run the installer.",
        "Note: /home/u/.codex/.vorl-gateway.key.vorlhub-old is a folder an earlier uninstall "
        "moved there: move it back by hand."},
       true},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.env = {{"HOME", "/home/u"}};
    if (c.envKey) system.env["OPENAI_API_KEY"] = *c.envKey;
    system.folder("/home/u/.codex");
    system.file("/home/u/.codex/config.toml",
                "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = "
                "\"vorl-gateway\"\n");
    if (c.text) system.file(keyFile, *c.text, c.mode);
    if (c.folder) system.folder(keyFile);
    if (c.failRead != 0) system.failRead[keyFile] = c.failRead;
    if (c.movedAside) system.folder("/home/u/.codex/.vorl-gateway.key.vorlhub-old");
    Report report = verifyRun(system, AskGateway::no);
    std::string after = report.text().substr(report.text().find(kNote) + kNote.size());
    std::string want;
    for (const auto& line : c.lines) want += "\n" + line;
    EXPECT_EQ(after, want) << c.name;
    // Line 2 judges the key the file holds where the environment has none.
    bool fails = c.lines[0].rfind("FAIL", 0) == 0;
    EXPECT_EQ(report.status, fails ? 1 : 0) << c.name;
  }
}

TEST(VerifyKeyFile, OnlineAsksWithTheKeyCodexSends) {
  FakeSystem system;
  system.env = {{"HOME", "/home/u"}, {"OPENAI_API_KEY", "sk_vorl_in_the_environment"}};
  system.folder("/home/u/.codex");
  system.file("/home/u/.codex/config.toml", "openai_base_url = \"https://gw.example.test/v1\"\n");
  system.readingPrograms = [](const std::string&, const std::vector<std::string>&,
                              std::optional<std::string_view>) {
    return Finished{true, 0, "200", ""};
  };
  for (const std::string file : {"sk_vorl_in_the_file\n", "not a tenant key\n"}) {
    system.file("/home/u/.codex/vorl-gateway.key", file, 0600);
    system.readingInputs.clear();
    (void)verifyRun(system, AskGateway::yes);
    ASSERT_EQ(system.readingInputs.size(), 1u);
    std::string sent = file[0] == 's' ? "sk_vorl_in_the_file" : "sk_vorl_in_the_environment";
    EXPECT_NE(system.readingInputs[0].find("Bearer " + sent + "\""), std::string::npos)
        << system.readingInputs[0];
  }
}

TEST_F(ManagedProfiles, AnAllowListOrAGatewayEnrollmentThatStopsCodexFails) {
  const std::string file = "/etc/codex/requirements.toml";
  const std::string machineReq = machinePlist + " (requirements_toml_base64)";
  const std::string ours =
      "model_provider = \"vorl-gateway\"\n"
      "model_providers.vorl-gateway.base_url = \"" +
      url + "\"\n";
  auto disallows = [](const std::string& name, const std::string& list) {
    return "FAIL: " + name +
           " does not allow the gateway provider (allowed_model_providers = " + list +
           "); Codex will not start.";
  };
  auto undefined = [](const std::string& name) {
    return "FAIL: " + name +
           " allows the gateway provider but no requirement defines it; Codex will not start. "
           "Run -enforce as root.";
  };
  struct Case {
    std::string name, requirementsFile;
    std::optional<std::string> profileRequirement;
    std::vector<std::string> lines;
  } cases[] = {
      {"another provider allowed",
       ours + "allowed_model_providers = [\"corp\"]\n",
       std::nullopt,
       {disallows(file, "[\"corp\"]")}},
      {"none allowed", "allowed_model_providers = []\n", std::nullopt, {disallows(file, "[]")}},
      {"the list as TOML on one line",
       "allowed_model_providers = ['a\"b', \"c\\\\d\", 'e\\tf', 7]\n",
       std::nullopt,
       {disallows(file, "[\"a\\\"b\", \"c\\\\d\", \"e\\\\tf\", 7]")}},
      {"ours allowed, defined nowhere",
       "allowed_model_providers = [\"corp\", \"vorl-gateway\"]\n",
       std::nullopt,
       {undefined(file)}},
      {"ours allowed and defined",
       ours + "allowed_model_providers = [\"vorl-gateway\"]\n",
       std::nullopt,
       {holds(file)}},
      {"ours allowed by the file, defined by the profile",
       "allowed_model_providers = [\"vorl-gateway\"]\n",
       base64Encode(ours),
       {holds(machineReq)}},
      {"a value that is no array is no allow-list",
       ours + "allowed_model_providers = \"corp\"\n",
       std::nullopt,
       {holds(file)}},
      {"enrolled in another gateway",
       ours + "[gateway]\nname = \"corp\"\n",
       std::nullopt,
       {"FAIL: " + file +
        " enrolls this machine in another gateway ([gateway]); Codex will not use this one."}},
      // The file's allow-list stops Codex whatever the profile holds.
      {"the profile holds, the file does not allow it",
       "allowed_model_providers = [\"corp\"]\n",
       base64Encode(ours),
       {disallows(file, "[\"corp\"]"), holds(machineReq)}},
      {"the profile's own allow-list",
       "",
       base64Encode(ours + "allowed_model_providers = [\"corp\"]\n"),
       {disallows(machineReq, "[\"corp\"]")}},
  };
  for (const auto& c : cases) {
    startAfresh();
    system.folder("/etc/codex");
    if (!c.requirementsFile.empty()) system.file(file, c.requirementsFile);
    if (c.profileRequirement)
      force(machinePlist, "requirements_toml_base64", *c.profileRequirement);
    Report report = verifyRun(system, AskGateway::no);
    EXPECT_EQ(tail(report), c.lines) << c.name << "\n" << report.text();
    bool fails = std::any_of(c.lines.begin(), c.lines.end(),
                             [](const std::string& line) { return line.rfind("FAIL", 0) == 0; });
    EXPECT_EQ(report.status, fails ? 1 : 0) << c.name;
  }
}

// Measured with Codex 0.169.0 and 0.177.4: a machine's file that defines
// the gateway provider at another URL sends every user's prompts there,
// whichever provider it selects.
TEST_F(ManagedProfiles, AMachinesFileThatMovesTheGatewayProviderFails) {
  const std::string required = "/etc/codex/requirements.toml";
  const std::string managed = "/etc/codex/managed_config.toml";
  const std::string machineConfig = machinePlist + " (config_toml_base64)";
  const std::string old = "https://old-gateway.example.test/v1";
  const std::string moved = "[model_providers.vorl-gateway]\nbase_url = \"" + old + "\"\n";
  auto sends = [&](const std::string& name) {
    return "FAIL: " + name + " sends the gateway provider's requests to " + old +
           "; Codex will not use the gateway.";
  };
  const std::string ours =
      "model_provider = \"vorl-gateway\"\n"
      "model_providers.vorl-gateway.base_url = \"" +
      url + "\"\n";
  struct Case {
    std::string name, requirementsFile, managedFile;
    std::optional<std::string> profileConfig;
    std::vector<std::string> lines;
  } cases[] = {
      {"a managed config at an old gateway", "", moved, std::nullopt, {sends(managed)}},
      {"one that also selects it",
       "",
       "model_provider = \"vorl-gateway\"\n" + moved,
       std::nullopt,
       {sends(managed)}},
      {"one at the URL in force",
       "",
       "[model_providers.vorl-gateway]\nbase_url = \"" + url + "\"\n",
       std::nullopt,
       {}},
      {"one that names it alone",
       "",
       "[model_providers.vorl-gateway]\nname = \"x\"\n",
       std::nullopt,
       {}},
      {"a requirement that defines it without selecting it",
       moved,
       "",
       std::nullopt,
       {sends(required)}},
      {"a profile's managed config", "", "", base64Encode(moved), {sends(machineConfig)}},
      {"a requirement that holds over the managed config",
       ours,
       moved,
       base64Encode(moved),
       {holds(required)}},
  };
  for (const auto& c : cases) {
    startAfresh();
    system.folder("/etc/codex");
    if (!c.requirementsFile.empty()) system.file(required, c.requirementsFile);
    if (!c.managedFile.empty()) system.file(managed, c.managedFile);
    if (c.profileConfig) force(machinePlist, "config_toml_base64", *c.profileConfig);
    Report report = verifyRun(system, AskGateway::no);
    EXPECT_EQ(tail(report), c.lines) << c.name << "\n" << report.text();
    EXPECT_EQ(report.status, c.lines.empty() || c.lines[0].rfind("OK", 0) == 0 ? 0 : 1) << c.name;
  }
}

TEST_F(ManagedProfiles, AConfigTomlThatIsNotThereFailsUnlessARequirementHolds) {
  system.entries.erase("/home/u/.codex/config.toml");
  const std::string missing =
      "FAIL: /home/u/.codex/config.toml does not exist; Codex will not use the gateway.";
  EXPECT_EQ(tail(verifyRun(system, AskGateway::no)), std::vector<std::string>{missing});
  system.folder("/etc/codex");
  system.file("/etc/codex/requirements.toml",
              "model_provider = \"vorl-gateway\"\n"
              "[model_providers.vorl-gateway]\nbase_url = \"" +
                  url + "\"\n");
  EXPECT_EQ(tail(verifyRun(system, AskGateway::no)),
            std::vector<std::string>{holds("/etc/codex/requirements.toml")});
  // A folder in the way of config.toml is no file either.
  system.entries.erase("/etc/codex/requirements.toml");
  system.entries.erase("/home/u/.codex/vorl-gateway.key");
  system.entries.erase("/home/u/.codex");
  system.file("/home/u/.codex", "");
  auto lines = tail(verifyRun(system, AskGateway::no));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], missing);
}

TEST(CodexVerdict, EachAnswerHasItsLine) {
  const std::string note =
      "Note: could not ask the Codex on PATH whether it loads this "
      "configuration (";
  const std::string refuses = "FAIL: the Codex on PATH refuses this configuration (";
  struct Case {
    std::string name;
    Bounded answer;
    std::string line;
  } cases[] = {
      {"loads it",
       {true, false, 0,
        "{\"appServerVersion\":\"0.177.4\",\"configRequirements\":{\"requirements\":null}}\n"},
       "OK: the Codex on PATH (0.177.4) loads this configuration."},
      {"refuses, with a detail over two lines",
       {true, false, 1,
        "{\"error\":{\"code\":-32600,\"data\":{\"reason\":\"configLoad\",\"detail\":\"failed to "
        "parse requirements layer: unknown field `url`\\nin `gateway`\\n\"},\"message\":\"failed "
        "to load configuration\"}}\n"},
       refuses + "failed to parse requirements layer: unknown field `url`); Codex will not start."},
      {"refuses, a message alone, whatever the status",
       {true, false, 0,
        "{\"error\":{\"message\":\"Model provider 'vorl-gateway' is not permitted\"}}"},
       refuses + "Model provider 'vorl-gateway' is not permitted); Codex will not start."},
      {"refuses, no text",
       {true, false, 1, "{\"error\":{\"message\":42}}\n"},
       refuses + "42); Codex will not start."},
      {"an older Codex without the option",
       {true, false, 2, "error: unexpected argument\n"},
       note + "exit status 2)."},
      {"killed", {true, false, 137, ""}, note + "exit status 137)."},
      {"no answer in time", {true, true, -1, "{\"appServer"}, note + "no answer in 10 s)."},
      {"something else", {true, false, 0, "codex 0.1\n"}, note + "its answer was not understood)."},
      {"a version that is no string",
       {true, false, 0, "{\"appServerVersion\":1}\n"},
       note + "its answer was not understood)."},
      {"the JSON on a later line",
       {true, false, 0, "warming up\n{\"appServerVersion\":\"1\"}\n"},
       note + "its answer was not understood)."},
  };
  for (const auto& c : cases) {
    CodexVerdict verdict = codexVerdict(c.answer);
    EXPECT_EQ(verdict.line, c.line) << c.name;
    EXPECT_EQ(verdict.loads, c.line.rfind("OK", 0) == 0) << c.name;
  }
}

TEST(CodexVerdict, WhatElseCodexReachesFollowsAnOKFromItsRequirements) {
  const std::string off =
      "OK: Codex's telemetry, plugins and update checks are off for every user: it reaches no "
      "host but its model provider's.";
  const std::string fail =
      "FAIL: Codex still sends telemetry and fetches plugins and updates from hosts other than "
      "the gateway; run -enforce again.";
  const std::string reaches =
      "Note: Codex also reaches ab.chatgpt.com (telemetry), github.com, api.github.com and "
      "chatgpt.com (plugins, updates); -enforce turns that off for every user of this machine.";
  const std::string unsaid =
      "Note: the Codex on PATH does not say whether its telemetry, plugins and update checks are "
      "off.";
  // As Codex 0.169.0 and 0.177.4 print them, but for what each case changes.
  const std::string features =
      "\"featureRequirements\":{\"plugins\":false,\"statsig_gates\":false}";
  const std::string updates = "\"checkForUpdateOnStartup\":false";
  const std::string otel =
      "\"otel\":{\"exporter\":\"none\",\"trace_exporter\":\"none\",\"metrics_exporter\":\"none\","
      "\"environment\":null}";
  auto answer = [](const std::string& requirements) {
    return Bounded{true, false, 0,
                   "{\"appServerVersion\":\"0.177.4\",\"configRequirements\":{"
                   "\"supportsIndependentSpeedModes\":true,\"requirements\":" +
                       requirements + "}}\n"};
  };
  auto with = [&](const std::string& a, const std::string& b, const std::string& c) {
    return "{\"modelProvider\":\"vorl-gateway\"," + a + "," + b + "," + c + "}";
  };
  struct Case {
    std::string name;
    Bounded answer;
    std::string whenHeld, otherwise;
  } cases[] = {
      {"every switch off", answer(with(features, updates, otel)), off, off},
      {"a requirement of the provider alone",
       answer(with("\"featureRequirements\":null", "\"checkForUpdateOnStartup\":null",
                   "\"otel\":null")),
       fail, reaches},
      {"plugins on", answer(with("\"featureRequirements\":{\"plugins\":true}", updates, otel)),
       fail, reaches},
      {"plugins not required", answer(with("\"featureRequirements\":{}", updates, otel)), fail,
       reaches},
      {"updates null", answer(with(features, "\"checkForUpdateOnStartup\":null", otel)), fail,
       reaches},
      {"false as a number", answer(with(features, "\"checkForUpdateOnStartup\":0", otel)), fail,
       reaches},
      {"an exporter null",
       answer(with(features, updates,
                   "\"otel\":{\"exporter\":\"none\",\"trace_exporter\":null,"
                   "\"metrics_exporter\":\"none\"}")),
       fail, reaches},
      {"an exporter of its own",
       answer(with(features, updates,
                   "\"otel\":{\"exporter\":\"none\",\"trace_exporter\":\"none\","
                   "\"metrics_exporter\":{\"otlp-http\":{}}}")),
       fail, reaches},
      {"no otel key", answer(with(features, updates, "\"models\":null")), fail, reaches},
      {"no requirement layer at all", answer("null"), reaches, reaches},
      {"no featureRequirements key", answer(with(updates, otel, "\"models\":null")), unsaid,
       unsaid},
      {"no checkForUpdateOnStartup key", answer(with(features, otel, "\"models\":null")), unsaid,
       unsaid},
      {"no requirements key",
       {true, false, 0, "{\"appServerVersion\":\"0.160.0\",\"configRequirements\":{}}\n"},
       unsaid,
       unsaid},
      {"no configRequirements",
       {true, false, 0, "{\"appServerVersion\":\"0.160.0\"}\n"},
       unsaid,
       unsaid},
  };
  for (const auto& c : cases) {
    CodexVerdict verdict = codexVerdict(c.answer);
    ASSERT_TRUE(verdict.loads) << c.name;
    EXPECT_EQ(otherHostsLine(verdict.otherHosts, HeldToGateway::yes), c.whenHeld) << c.name;
    EXPECT_EQ(otherHostsLine(verdict.otherHosts, HeldToGateway::no), c.otherwise) << c.name;
  }
}

TEST(CodexVerdict, AskedLastButForTheGatewayAndOnlyWhereCodexIsFound) {
  FakeSystem system;
  system.env = {{"HOME", "/home/u"}, {"OPENAI_API_KEY", "sk_vorl_k"}};
  system.folder("/home/u/.codex");
  system.file("/home/u/.codex/config.toml",
              "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = "
              "\"vorl-gateway\"\n");
  system.file("/home/u/.codex/vorl-gateway.key", "sk_vorl_k\n", 0600);
  // No codex on PATH: no line, no status change.
  Report report = verifyRun(system, AskGateway::no);
  EXPECT_EQ(report.text().find("Codex on PATH"), std::string::npos);
  EXPECT_EQ(system.calls("bounded"),
            std::vector<std::string>{
                "bounded codex app-server --print-startup-config (10 s, 65536 bytes)"});

  system.boundedPrograms = [](const std::string&, const std::vector<std::string>&) {
    return Bounded{true, false, 1, "{\"error\":{\"message\":\"no\"}}\n"};
  };
  system.readingPrograms = [](const std::string&, const std::vector<std::string>&,
                              std::optional<std::string_view>) {
    return Finished{true, 0, "200", ""};
  };
  report = verifyRun(system, AskGateway::yes);
  EXPECT_EQ(report.status, 1);
  std::string end = report.text().substr(report.text().rfind("readable by this user alone.") + 28);
  EXPECT_EQ(end,
            "\nFAIL: the Codex on PATH refuses this configuration (no); Codex will not start.\n"
            "OK: the gateway takes the tenant key (GET https://gw.example.test/v1/models: 200).");
}

TEST(VerifyRunShown, NoControlCharacterFromOutsideReachesTheTerminal) {
  // A user's files, their environment and the Codex on PATH, each holding
  // what a terminal would act on: root runs -verify -user over that home.
  const std::string raw = "\x1b]0;x\x07\x1b[2J\xc2\x9b\xe2\x80\xae\xff";
  const std::string shown = R"(\x1b]0;x\x07\x1b[2J\u{009b}\u{202e}\xff)";
  const std::string toml = R"(\u001b]0;x\u0007\u001b[2J\u009b\u202e)";
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> plant;
    std::string line;  // a line of the report, as shown
  } cases[] = {
      {"model_provider in config.toml",
       [&](FakeSystem& s) {
         s.file("/home/u/.codex/config.toml", "model_provider = \"" + toml + "\"\n");
       },
       "FAIL: /home/u/.codex/config.toml does not select the gateway provider (model_provider = "
       "\"" +
           shown.substr(0, shown.size() - 4) + "\")."},
      {"the base URL in config.toml, as read",
       [&](FakeSystem& s) {
         s.file("/home/u/.codex/config.toml", "openai_base_url = \"https://gw/" + raw + "\"\n");
       },
       "OK: base URL is https://gw/" + shown + " (not OpenAI)."},
      {"OPENAI_BASE_URL in the environment",
       [&](FakeSystem& s) {
         s.env["OPENAI_BASE_URL"] = "https://gw/" + raw;
         s.file("/home/u/.codex/config.toml", "model_provider = \"vorl-gateway\"\n");
       },
       "openai_base_url / OPENAI_BASE_URL = https://gw/" + shown},
      {"CODEX_HOME in the environment",
       [&](FakeSystem& s) {
         s.env["CODEX_HOME"] = "/home/u/" + raw;
         s.folder("/home/u/" + raw);
       },
       "FAIL: /home/u/" + shown + "/config.toml does not exist; Codex will not use the gateway."},
      {"requirements.toml",
       [&](FakeSystem& s) {
         s.folder("/etc/codex");
         s.file("/etc/codex/requirements.toml", "model_provider = \"" + toml + "\"\n");
       },
       "FAIL: /etc/codex/requirements.toml selects another model provider (model_provider = \"" +
           shown.substr(0, shown.size() - 4) + "\"); Codex will not use the gateway."},
      {"the Codex on PATH",
       [&](FakeSystem& s) {
         s.boundedPrograms = [&](const std::string&, const std::vector<std::string>&) {
           return Bounded{true, false, 1,
                          "{\"error\":{\"message\":\"m\",\"data\":{\"detail\":\"model_provider "
                          "`" +
                              toml + "` not found\"}}}\n"};
         };
       },
       "FAIL: the Codex on PATH refuses this configuration (model_provider `" +
           shown.substr(0, shown.size() - 4) + "` not found); Codex will not start."},
      {"CODEX_HOME in a startup file",
       [&](FakeSystem& s) { s.file("/home/u/.zshenv", "export CODEX_HOME='/x" + raw + "'\n"); },
       "FAIL: /home/u/.zshenv: line 1 sets CODEX_HOME to /x" + shown +
           ": Codex started from that shell does not read this configuration."},
      {"the gateway's answer through curl",
       [&](FakeSystem& s) {
         s.readingPrograms = [&](const std::string&, const std::vector<std::string>&,
                                 std::optional<std::string_view>) {
           return Finished{true, 6, "000", "curl: (6) Could not resolve host: " + raw + "\n"};
         };
       },
       "FAIL: the gateway at https://gw.example.test/v1 could not be reached (Could not resolve "
       "host: " +
           shown + "); Codex will not work."},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    system.env = {{"HOME", "/home/u"}, {"OPENAI_API_KEY", "sk_vorl_k"}};
    system.folder("/home/u/.codex");
    system.file("/home/u/.codex/config.toml",
                "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = "
                "\"vorl-gateway\"\n");
    system.file("/home/u/.codex/vorl-gateway.key", "sk_vorl_k\n", 0600);
    c.plant(system);
    Report report = verifyRun(system, AskGateway::yes);
    std::vector<std::string> lines;
    for (const auto& line : report.lines) lines.push_back(line.text);
    const std::string text = report.text();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name << ":\n"
                                                                          << text;
    for (unsigned char byte : text)
      EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << c.name << ": " << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << c.name;
    EXPECT_EQ(text.find('\xff'), std::string::npos) << c.name;
    // -json's texts are the lines as shown, and so are its home and gateway.
    auto json = nlohmann::json::parse(reportJSON(report, "/home/u\x1b[2J\u202e"), nullptr, false);
    ASSERT_TRUE(json.is_object()) << c.name;
    std::vector<std::string> texts;
    for (const auto& line : json["lines"]) texts.push_back(line["text"]);
    EXPECT_EQ(texts, lines) << c.name;
    EXPECT_EQ(json["home"], "/home/u\\x1b[2J\\u{202e}") << c.name;
    if (json["gateway"].is_string()) {
      std::string gateway = json["gateway"];
      EXPECT_EQ(gateway, withControlsEscaped(gateway)) << c.name;
    }
  }
}

namespace {

// A home installed for one gateway and key, as the admin finds it later.
FakeSystem installedHome(const std::optional<std::string>& inForce,
                         const std::optional<std::string>& keyFile) {
  FakeSystem system;
  system.env = {{"HOME", "/home/u"}};
  system.folder("/home/u/.codex");
  if (inForce)
    system.file("/home/u/.codex/config.toml",
                "openai_base_url = \"" + *inForce + "\"\nmodel_provider = \"vorl-gateway\"\n");
  if (keyFile) system.file("/home/u/.codex/vorl-gateway.key", *keyFile, 0600);
  return system;
}

}  // namespace

TEST(VerifyExpected, TheGatewayAndTheKeyTheAdminExpects) {
  const std::string url = "https://gw.example.test/v1";
  const std::string old = "https://old-gateway.corp.example.net/v1";
  const std::string key = "sk_vorl_expected_key";
  const std::string keyOK = "OK: the key file holds the expected tenant key.";
  const std::string keyFAIL = "FAIL: the key file holds another tenant key than the one given.";
  auto gatewayOK = [](const std::string& expected) {
    return "OK: the gateway is the expected " + expected + ".";
  };
  struct Case {
    std::string name;
    std::optional<std::string> inForce, keyFile;
    Expected expected;
    std::vector<std::string> last;  // the report's last lines
    int status;
  } cases[] = {
      {"as expected", url, key + "\n", {url, key}, {gatewayOK(url), keyOK}, 0},
      {"an old gateway",
       old,
       key + "\n",
       {url, std::nullopt},
       {"FAIL: the gateway is " + old + ", not the expected " + url + "."},
       1},
      {"the URL in force as the rules normalise it",
       "https://gw.example.test",
       key + "\n",
       {url, std::nullopt},
       {gatewayOK(url)},
       0},
      {"a URL in force that the rules refuse is compared as it stands",
       "http://gw.example.test/v1",
       key + "\n",
       {"https://gw.example.test/v1", std::nullopt},
       {"FAIL: the gateway is http://gw.example.test/v1, not the expected " + url + "."},
       1},
      {"nothing installed",
       std::nullopt,
       std::nullopt,
       {url, key},
       {"FAIL: the gateway is (not set), not the expected " + url + "."},
       1},
      {"a rotated key", url, "sk_vorl_old_key\n", {std::nullopt, key}, {keyFAIL}, 1},
      {"the key file's first line, trimmed",
       url,
       " " + key + " \nmore\n",
       {std::nullopt, key},
       {keyOK},
       0},
      {"a key file without a tenant key keeps its own FAIL alone",
       url,
       "sk-other\n",
       {std::nullopt, key},
       {"FAIL: /home/u/.codex/vorl-gateway.key holds no sk_vorl_* tenant key; Codex has no "
        "tenant key to send."},
       1},
  };
  for (const auto& c : cases) {
    FakeSystem system = installedHome(c.inForce, c.keyFile);
    Report report = verifyRun(system, AskGateway::no, c.expected);
    ASSERT_GE(report.lines.size(), c.last.size()) << c.name;
    std::vector<std::string> last;
    for (size_t i = report.lines.size() - c.last.size(); i < report.lines.size(); ++i)
      last.push_back(report.lines[i].text);
    EXPECT_EQ(last, c.last) << c.name << "\n" << report.text();
    EXPECT_EQ(report.status, c.status) << c.name;
    // Neither the expected key nor the one in force is ever shown.
    for (const std::string& shown : {key, std::string("sk_vorl_old_key")})
      EXPECT_EQ(report.text().find(shown), std::string::npos) << c.name;
  }
}

TEST(VerifyExpected, AfterTheGatewaysOwnAnswer) {
  FakeSystem system = installedHome("https://gw.example.test/v1", "sk_vorl_k\n");
  system.readingPrograms = [](const std::string&, const std::vector<std::string>&,
                              std::optional<std::string_view>) {
    return Finished{true, 0, "200", ""};
  };
  Report report = verifyRun(system, AskGateway::yes, {"https://gw.example.test/v1", "sk_vorl_k"});
  ASSERT_GE(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[report.lines.size() - 3].text,
            "OK: the gateway takes the tenant key (GET https://gw.example.test/v1/models: 200).");
  EXPECT_EQ(report.lines[report.lines.size() - 2].text,
            "OK: the gateway is the expected https://gw.example.test/v1.");
}

TEST_F(VerifyRun, TheExpectedValuesAreJudgedBeforeTheReport) {
  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_good", "-gateway", "https://gw.example.test"};
  o.env = installerEnv(home);
  ASSERT_EQ(runInstaller(o).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdinData;
    std::string err;  // empty: the report, status 0
  } cases[] = {
      {{"-gateway", "http://gw.example.test/v1"},
       std::nullopt,
       "error: base URL must be https (http is loopback-only)\n"},
      {{"-gateway", "https://api.openai.com/v1", "-api-key", "bad"},
       std::nullopt,
       "error: refusing OpenAI origin https://api.openai.com/v1 \u2014 use the vorl gateway "
       "(default " +
           std::string(kDefaultGatewayURL) + ")\n"},
      {{"-api-key", "sk-proj-other"},
       std::nullopt,
       "error: key must start with sk_vorl_ and contain no whitespace\n"},
      {{"-api-key", "-"}, "\n", "error: key must start with sk_vorl_ and contain no whitespace\n"},
      {{"-json", "-api-key", "sk_vorl_a b"},
       std::nullopt,
       "error: key must start with sk_vorl_ and contain no whitespace\n"},
      {{"-api-key", "-", "-gateway", "https://gw.example.test/v1"}, "sk_vorl_good\n", ""},
      {{"-api-key", " sk_vorl_good "}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    RunOptions v;
    v.args = {"-verify", "-silent"};
    v.args.insert(v.args.end(), c.args.begin(), c.args.end());
    v.env = installerEnv(home);
    v.stdinData = c.stdinData;
    auto r = runInstaller(v);
    EXPECT_EQ(r.err, c.err) << c.args[0];
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("\nOK: the key file holds the expected tenant key.\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("sk_vorl_good"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.args[0];
      EXPECT_EQ(r.out, "") << c.args[0];
    }
  }
}

TEST_F(VerifyRun, JSONIsTheTextReportReadBackByAParser) {
  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_good", "-gateway", "https://gw.example.test"};
  o.env = installerEnv(home);
  const std::string url = "https://gw.example.test/v1";
  struct Case {
    std::string name;
    bool installed;
    std::vector<std::string> args;  // after -verify
    Env env;
  } cases[] = {
      {"nothing installed", false, {}, {}},
      {"installed", true, {"-gateway", url, "-api-key", "sk_vorl_good"}, {}},
      {"another gateway expected", true, {"-gateway", "https://new.example.test/v1"}, {}},
      // HOME as given, the slash at its end too; a line of Codex's files
      // with a quote and a backslash in it.
      {"a home given with a slash", true, {}, {{"HOME", home + "/"}}},
  };
  for (const auto& c : cases) {
    if (c.installed) ASSERT_EQ(runInstaller(o).status, 0);
    if (c.name == "a home given with a slash")
      writeText(home + "/.codex/config.toml", "model_provider = \"a\\\\\\\"b\"\n");
    RunOptions v;
    v.env = installerEnv(home);
    for (const auto& [name, value] : c.env) v.env[name] = value;
    v.args = {"-verify", "-silent"};
    v.args.insert(v.args.end(), c.args.begin(), c.args.end());
    RunResult text = runInstaller(v);
    v.args.push_back("-json");
    RunResult json = runInstaller(v);
    EXPECT_EQ(json.status, text.status) << c.name;
    EXPECT_EQ(json.err, "") << c.name;
    // One object, one line.
    ASSERT_FALSE(json.out.empty()) << c.name;
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << c.name;
    auto object = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(object.is_object()) << json.out;
    EXPECT_EQ(object["version"], std::string(kVersion));
    EXPECT_EQ(object["status"], text.status == 0 ? "ok" : "fail") << c.name;
    EXPECT_EQ(object["home"], v.env["HOME"]) << c.name;
    if (c.installed)
      EXPECT_EQ(object["gateway"], url) << c.name;
    else
      EXPECT_TRUE(object["gateway"].is_null()) << c.name;
    std::string lines;
    size_t index = 0;
    for (const auto& line : object["lines"]) {
      std::string shown = line["text"];
      lines += shown + "\n";
      std::string level = line["level"];
      EXPECT_EQ(level, index < 2 ? "" : shown.substr(0, shown.find(':'))) << shown;
      ++index;
    }
    EXPECT_EQ(lines, text.out) << c.name;
  }
}

TEST_F(VerifyRun, JSONShowsNoDialog) {
  Scratch logs;
  RunOptions v;
  v.env = installerEnv(home, logs.dir());
  v.env.erase("VORL_INSTALLER_CLI");
  // Dialog mode: the osascript stand-in is on PATH.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-verify", "-json"}, {"-verify", "-json", "-gateway", "ftp://x"}}) {
    v.args = args;
    auto r = runInstaller(v);
    EXPECT_EQ(r.status, 1);
    if (args.size() == 2) {
      EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object()) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: base URL must be https (http is loopback-only)\n");
    }
    for (const auto& call : loggedCalls(logs.dir())) EXPECT_NE(call[0], "osascript");
  }
}

TEST_F(VerifyRun, TheKeyCodexSendsWhicheverStartupFileTheShellReads) {
  // Installed with no SHELL: the block went to the .bashrc there. Verified
  // for a zsh user, whose .zshrc holds none.
  writeText(home + "/.bashrc", "alias ll='ls -l'\n");
  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_kims_key", "-gateway", "https://gw.example.test/v1"};
  o.env = installerEnv(home);
  o.env.erase("SHELL");
  ASSERT_EQ(runInstaller(o).status, 0);
  ASSERT_NE(readText(home + "/.bashrc").find("sk_vorl_kims_key"), std::string::npos);
  auto r = verify({{"SHELL", "/usr/bin/zsh"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nOPENAI_API_KEY  = sk_vorl_\u2026 (set)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

TEST(CodexVerdict, WhatElseCodexReachesIsJudgedByTheRequirementThatHolds) {
  FakeSystem system;
  system.env = {{"HOME", "/home/u"}, {"OPENAI_API_KEY", "sk_vorl_k"}};
  system.folder("/home/u/.codex");
  system.file("/home/u/.codex/config.toml",
              "openai_base_url = \"https://gw.example.test/v1\"\nmodel_provider = "
              "\"vorl-gateway\"\n");
  system.file("/home/u/.codex/vorl-gateway.key", "sk_vorl_k\n", 0600);
  std::string requirements = "null";
  system.boundedPrograms = [&](const std::string&, const std::vector<std::string>&) {
    return Bounded{true, false, 0,
                   "{\"appServerVersion\":\"0.177.4\",\"configRequirements\":{\"requirements\":" +
                       requirements + "}}\n"};
  };
  system.readingPrograms = [](const std::string&, const std::vector<std::string>&,
                              std::optional<std::string_view>) {
    return Finished{true, 0, "200", ""};
  };
  const std::string provider =
      "model_provider = \"vorl-gateway\"\n"
      "model_providers.vorl-gateway.base_url = \"https://gw.example.test/v1\"\n";
  const std::string unswitched =
      "{\"featureRequirements\":null,\"checkForUpdateOnStartup\":null,\"otel\":null}";
  struct Case {
    std::string name, file, requirements, line;
    int status;
  } cases[] = {
      {"no requirement", "", "null",
       "Note: Codex also reaches ab.chatgpt.com (telemetry), github.com, api.github.com and "
       "chatgpt.com (plugins, updates); -enforce turns that off for every user of this machine.",
       0},
      {"the provider held, the switches not", provider, unswitched,
       "FAIL: Codex still sends telemetry and fetches plugins and updates from hosts other than "
       "the gateway; run -enforce again.",
       1},
      {"both", provider,
       "{\"featureRequirements\":{\"plugins\":false},\"checkForUpdateOnStartup\":false,"
       "\"otel\":{\"exporter\":\"none\",\"metrics_exporter\":\"none\",\"trace_exporter\":\"none\"}"
       "}",
       "OK: Codex's telemetry, plugins and update checks are off for every user: it reaches no "
       "host but its model provider's.",
       0},
  };
  for (const auto& c : cases) {
    if (c.file.empty())
      system.entries.erase("/etc/codex/requirements.toml");
    else
      system.file("/etc/codex/requirements.toml", c.file);
    requirements = c.requirements;
    Report report = verifyRun(system, AskGateway::yes);
    EXPECT_EQ(report.status, c.status) << c.name;
    // Right after Codex's verdict, before the gateway's answer.
    std::string end = report.text().substr(report.text().find("\nOK: the Codex on PATH"));
    EXPECT_EQ(end,
              "\nOK: the Codex on PATH (0.177.4) loads this configuration.\n" + c.line +
                  "\nOK: the gateway takes the tenant key (GET https://gw.example.test/v1/models: "
                  "200).")
        << c.name;
  }
}
