// -enforce: the requirement block in /etc/codex/requirements.toml, in
// memory for its edits and failures, then through runs of the built
// installer that see an /etc of their own.
#include "enforce.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "constants.hpp"
#include "fake_system.hpp"
#include "requirements_toml.hpp"
#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kURL = "https://gw.example.test/v1";
const std::string kPath = "/etc/codex/requirements.toml";
const std::string kOff = "# vorlhub Codex gateway disabled: ";

const std::string kSwitches =
    "check_for_update_on_startup = false\n"
    "features.plugins = false\n"
    "features.statsig_gates = false\n"
    "otel.exporter = \"none\"\n"
    "otel.metrics_exporter = \"none\"\n"
    "otel.trace_exporter = \"none\"\n";

// The block of an earlier -enforce, which held the provider alone.
std::string providerBlockFor(const std::string& url) {
  return "# >>> vorlhub Codex gateway >>>\n"
         "model_provider = \"vorl-gateway\"\n"
         "model_providers.vorl-gateway.name = \"vorl gateway\"\n"
         "model_providers.vorl-gateway.base_url = \"" +
         url +
         "\"\n"
         "model_providers.vorl-gateway.auth.command = \"/bin/sh\"\n"
         "model_providers.vorl-gateway.auth.args = [\"-c\", "
         "\"f=\\\"${CODEX_HOME:-$HOME/.codex}/vorl-gateway.key\\\"; [ -s \\\"$f\\\" ] && "
         "exec cat \\\"$f\\\"; echo \\\"no tenant key in $f: run codex-gateway-installer\\\" "
         ">&2; exit 1\"]\n"
         "model_providers.vorl-gateway.wire_api = \"responses\"\n"
         "# <<< vorlhub Codex gateway <<<\n";
}

std::string blockFor(const std::string& url) {
  std::string block = providerBlockFor(url);
  return block.insert(block.rfind("# <<<"), kSwitches);
}

// An admin's file that pins another provider and sets rules of its own.
const std::string kAdmins =
    "allowed_approval_policies = [\"on-request\"]\n"
    "model_provider = \"azure\"\n"
    "openai_base_url = \"https://proxy.example.test/v1\"\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://azure.example.test/openai\"\n";

// An admin's own settings of the switches the block holds, in the shapes
// TOML allows, and settings beside them that are not the block's.
const std::string kAdminsSwitches =
    "check_for_update_on_startup = true\n"
    "features.plugins = true\n"
    "features . statsig_gates=true\n"
    "\"otel\".'exporter' = { otlp-http = {\n"
    "  endpoint = \"https://otel.example.test/v1/logs\",\n"
    "}}\n"
    "otel.metrics_exporter = \"none\"\n"
    "otel.trace_exporter = \"otlp-grpc\"\n"
    "features.web_search = true\n"
    "otel.environment = \"prod\"\n"
    "\"features.plugins\" = 1\n"
    "check_for_update_on_startup_now = 1\n"
    "[tui]\n"
    "check_for_update_on_startup = true\n";

}  // namespace

TEST(RequirementBlock, GoesFirstAndTakesOnlyItsOwnKeysOutOfEffect) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"no file yet", "", blockFor(kURL)},
      {"an admin's file", kAdmins,
       blockFor(kURL) + "\nallowed_approval_policies = [\"on-request\"]\n" + kOff +
           "model_provider = \"azure\"\n"
           "openai_base_url = \"https://proxy.example.test/v1\"\n"
           "[model_providers.azure]\nname = \"Azure\"\n"
           "base_url = \"https://azure.example.test/openai\"\n"},
      {"an earlier requirement", blockFor("https://old.example.test/v1") + "\nx = 1\n",
       blockFor(kURL) + "\nx = 1\n"},
      {"an earlier requirement of the provider alone",
       providerBlockFor("https://old.example.test/v1") + "\nx = 1\n", blockFor(kURL) + "\nx = 1\n"},
      {"the admin's own switches", kAdminsSwitches,
       blockFor(kURL) + "\n" + kOff + "check_for_update_on_startup = true\n" + kOff +
           "features.plugins = true\n" + kOff + "features . statsig_gates=true\n" + kOff +
           "\"otel\".'exporter' = { otlp-http = {\n" + kOff +
           "  endpoint = \"https://otel.example.test/v1/logs\",\n" + kOff + "}}\n" + kOff +
           "otel.metrics_exporter = \"none\"\n" + kOff +
           "otel.trace_exporter = \"otlp-grpc\"\n"
           "features.web_search = true\n"
           "otel.environment = \"prod\"\n"
           "\"features.plugins\" = 1\n"
           "check_for_update_on_startup_now = 1\n"
           "[tui]\n"
           "check_for_update_on_startup = true\n"},
  };
  for (const auto& c : cases) {
    std::string installed = installRequirementBlock(c.in, kURL).str();
    EXPECT_EQ(installed, c.want) << c.name;
    EXPECT_EQ(installRequirementBlock(installed, kURL).str(), installed) << c.name;
  }
}

namespace {

class RequirementInMemory : public ::testing::Test {
protected:
  FakeSystem system;
  void SetUp() override {
    system.root = true;
    system.user = {0, 0};
    system.folder("/etc");
  }
};

}  // namespace

TEST_F(RequirementInMemory, ANewFileAndItsFolderGetTheirModesExactly) {
  ASSERT_FALSE(applyRequirement(system, kURL));
  EXPECT_EQ(system.data(kPath), blockFor(kURL));
  EXPECT_EQ(system.entries[kPath].mode, 0644u);
  EXPECT_EQ(system.entries["/etc/codex"].mode, 0755u);
  EXPECT_EQ(system.calls("lock"), std::vector<std::string>{"lock /etc"});
  // The new file is made with its mode; the folder gets its own after mkdir.
  EXPECT_EQ(system.calls("chmod"), std::vector<std::string>{"chmod /etc/codex"});
}

TEST_F(RequirementInMemory, WhatCannotBeWrittenLeavesTheFileAsItWas) {
  system.folder("/etc/codex");
  system.file(kPath, kAdmins, 0600);
  struct Case {
    std::string name, text;
    std::map<std::string, int> failRead, failWrite;
    std::string error;
  } cases[] = {
      {"our provider defined by the admin",
       kAdmins + "[model_providers.vorl-gateway]\nname = 1\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (line 7: "},
      {"a bare [model_providers] header",
       "[model_providers]\nx = { name = \"x\" }\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (line 1: "},
      // The block's switches are dotted keys: a table of the admin's of the
      // same name can no longer be defined after them.
      {"a [features] table",
       "[features]\nplugins = true\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (line 1: "},
      {"an [otel] table",
       "model = \"o3\"\n[otel]\nenvironment = \"prod\"\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (line 2: "},
      {"features as an inline table",
       "features = { web_search = true }\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (line 1: "},
      {"a key of the admin's in our provider",
       "model_providers.vorl-gateway.extra = 1\n",
       {},
       {},
       kPath + ": would no longer be valid TOML (model_providers.vorl-gateway is defined in the "
               "file already)"},
      {"unreadable", kAdmins, {{kPath, EACCES}}, {}, "open " + kPath + ": permission denied"},
      {"unwritable", kAdmins, {}, {{kPath, EROFS}}, "write " + kPath + ": read-only file system"},
  };
  for (const auto& c : cases) {
    system.file(kPath, c.text, 0600);
    system.failRead = c.failRead;
    system.failWrite = c.failWrite;
    auto err = applyRequirement(system, kURL);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message.substr(0, c.error.size()), c.error) << c.name << ": " << err->message;
    EXPECT_EQ(system.data(kPath), c.text) << c.name;
    EXPECT_EQ(system.entries[kPath].mode, 0600u) << c.name;
  }
}

TEST_F(RequirementInMemory, EveryUserMayReadTheRequirementAndAFailureClosesTheFolderAgain) {
  system.folder("/etc/codex");
  system.entries["/etc/codex"].mode = 0700;
  system.file(kPath, blockFor(kURL), 0600);
  // The same block: only the modes change, and they do.
  ASSERT_FALSE(applyRequirement(system, kURL));
  EXPECT_EQ(system.data(kPath), blockFor(kURL));
  EXPECT_EQ(system.entries[kPath].mode, 0644u);
  EXPECT_EQ(system.entries["/etc/codex"].mode, 0755u);

  system.entries["/etc/codex"].mode = 0700;
  system.file(kPath, kAdmins, 0600);
  system.failWrite = {{kPath, EROFS}, {"/etc/codex/.requirements.toml.vorlhub-new", EROFS}};
  ASSERT_TRUE(applyRequirement(system, kURL));
  EXPECT_EQ(system.data(kPath), kAdmins);
  EXPECT_EQ(system.entries[kPath].mode, 0600u);
  EXPECT_EQ(system.entries["/etc/codex"].mode, 0700u);
}

TEST_F(RequirementInMemory, WhatIsNotAFileBesideTheRequirementStopsTheRunBeforeTheFolderOpens) {
  const std::string side = "/etc/codex/.requirements.toml.vorlhub-new";
  system.folder("/etc/codex");
  system.folder(side);
  const std::string enforced = installRequirementBlock(kAdmins, kURL).str();
  for (DryRun dry : {DryRun::yes, DryRun::no}) {
    for (bool install : {true, false}) {
      system.entries["/etc/codex"].mode = 0700;
      system.file(kPath, install ? kAdmins : enforced, 0600);
      system.log.clear();
      auto err = install ? applyRequirement(system, kURL, dry) : removeRequirement(system, dry);
      ASSERT_TRUE(err) << install;
      EXPECT_EQ(err->message, side + " is not a file; move it away and run again");
      EXPECT_EQ(system.data(kPath), install ? kAdmins : enforced);
      EXPECT_TRUE(system.calls("chmod").empty()) << install;
    }
  }
}

TEST_F(RequirementInMemory, AnAdminsPolicyThatWouldStopCodexIsRefused) {
  // Codex 0.177 stops every user where the allow-list leaves out our
  // provider, and goes to another gateway after a [gateway] enrollment.
  system.folder("/etc/codex");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"allowed_model_providers = [\"corp\"]\n",
       kPath + " allows only other model providers (allowed_model_providers): add "
               "\"vorl-gateway\" to that list, or remove it, first"},
      {"allowed_model_providers = []\n",
       kPath + " allows only other model providers (allowed_model_providers): add "
               "\"vorl-gateway\" to that list, or remove it, first"},
      {"[gateway]\nname = \"corp\"\n",
       kPath + " enrolls this machine in another gateway ([gateway]): remove that table first"},
  };
  for (const auto& c : cases) {
    system.file(kPath, c.text, 0644);
    system.log.clear();
    auto err = applyRequirement(system, kURL);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message, c.error);
    EXPECT_EQ(system.data(kPath), c.text);
    EXPECT_TRUE(system.calls("write-new").empty());
    // Taking our block out is never refused.
    EXPECT_FALSE(removeRequirement(system)) << c.text;
  }
  // A list that names it stays, as the admin's.
  system.file(kPath, "allowed_model_providers = [\"corp\", \"vorl-gateway\"]\n", 0644);
  ASSERT_FALSE(applyRequirement(system, kURL));
  EXPECT_NE(system.data(kPath).find("\nallowed_model_providers = [\"corp\", \"vorl-gateway\"]\n"),
            std::string::npos);
}

TEST_F(RequirementInMemory, UninstallGivesBackWhatInstallSetAside) {
  system.folder("/etc/codex");
  system.file(kPath, kAdmins, 0600);
  ASSERT_FALSE(applyRequirement(system, kURL));
  ASSERT_FALSE(removeRequirement(system));
  EXPECT_EQ(system.data(kPath), kAdmins);
  // Readable by every user since -enforce, and left so.
  EXPECT_EQ(system.entries[kPath].mode, 0644u);

  // Nothing of ours: nothing is written, whatever the file holds.
  for (const std::string& text : {kAdmins, kOff + "model_provider = \"azure\"\n"}) {
    system.file(kPath, text, 0600);
    system.log.clear();
    ASSERT_FALSE(removeRequirement(system));
    EXPECT_TRUE(system.calls("write").empty()) << text;
    EXPECT_EQ(system.data(kPath), text);
  }
  system.entries.erase(kPath);
  ASSERT_FALSE(removeRequirement(system));
  EXPECT_FALSE(system.has(kPath));

  // A file the install made stays, empty.
  ASSERT_FALSE(applyRequirement(system, kURL));
  ASSERT_FALSE(removeRequirement(system));
  EXPECT_EQ(system.data(kPath), "");

  // The admin's own switches come back byte for byte, and so does a file
  // that an earlier -enforce wrote without them.
  for (const std::string& text :
       {kAdminsSwitches, kAdmins + "check_for_update_on_startup = true\n"}) {
    system.file(kPath, text, 0644);
    ASSERT_FALSE(applyRequirement(system, kURL)) << text;
    EXPECT_EQ(system.data(kPath).rfind(blockFor(kURL), 0), 0u) << system.data(kPath);
    ASSERT_FALSE(removeRequirement(system)) << text;
    EXPECT_EQ(system.data(kPath), text);
  }
  std::string rest = kAdmins;
  rest.insert(rest.find("model_provider = "), kOff);
  system.file(kPath, providerBlockFor(kURL) + "\n" + rest, 0644);
  ASSERT_FALSE(applyRequirement(system, kURL));
  EXPECT_EQ(system.data(kPath), blockFor(kURL) + "\n" + rest);
  ASSERT_FALSE(removeRequirement(system));
  EXPECT_EQ(system.data(kPath), kAdmins);
}

TEST_F(RequirementInMemory, OnlyRootMayEnforce) {
  EXPECT_FALSE(needsRoot(system));
  system.root = false;
  EXPECT_EQ(needsRoot(system)->message,
            "-enforce needs root: it writes /etc/codex/requirements.toml");
}

namespace {

class MachineRequirement : public ::testing::Test {
protected:
  Scratch scratch;
  PrivateEtc etc{scratch.path("etc")};
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string requirements = etc.codexPath("requirements.toml");

  void SetUp() override {
    if (auto why = etc.unavailable()) GTEST_SKIP() << *why;
    ::mkdir(home.c_str(), 0755);
    ::mkdir(log.c_str(), 0777);
    writeText(home + "/.bashrc", "alias ll='ls -l'\n");
    writeText(home + "/.codex/config.toml", "model = \"o3\"\n");
  }
  RunResult installer(std::vector<std::string> args, mode_t umask = 022) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    o.umask = umask;
    etc.use(o);
    return runInstaller(o);
  }
};

const std::string kWroteLine =
    "Wrote the gateway provider requirement to /etc/codex/requirements.toml\n";
const std::string kNowSends =
    "Codex 0.156 or later on this machine now sends every model request through the gateway. "
    "Each user still needs their tenant key: run the installer as each user.\n";
const std::string kWrote = kWroteLine + kNowSends;

}  // namespace

TEST_F(MachineRequirement, AMachineWithoutItGetsTheBlockAloneReadableByEveryone) {
  std::string before = snapshot(home);
  auto r = installer({"-enforce", "-gateway", "https://gw.example.test/team/v1/"}, 077);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kWrote);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(requirements), blockFor("https://gw.example.test/team/v1"));
  EXPECT_EQ(fileMode(etc.codexPath()), 0755u);
  EXPECT_EQ(fileMode(requirements), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(requirements.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // No user's file, no launch environment.
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(loggedCalls(log).empty());

  // Uninstall takes the block out; the file the install made stays, empty.
  r = installer({"-enforce", "-uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the gateway provider requirement from /etc/codex/requirements.toml\n");
  EXPECT_EQ(readText(requirements), "");
  r = installer({"-enforce", "-uninstall", "-silent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Nothing to remove: /etc/codex/requirements.toml holds no gateway provider "
            "requirement\n");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(MachineRequirement, AnAdminsFileKeepsItsLinesComesBackWholeAndEveryUserReadsIt) {
  etc.put("requirements.toml", kAdmins, 0640);
  ::chmod(etc.codexPath().c_str(), 0700);
  auto r = installer({"-enforce", "-gateway", kURL});
  EXPECT_EQ(r.status, 0) << r.err;
  // What was made readable, right after the line that wrote it.
  EXPECT_EQ(r.out, kWroteLine +
                       "Made /etc/codex/requirements.toml readable by every user: Codex runs as "
                       "each user and does not start without it\n"
                       "Made /etc/codex readable by every user: Codex runs as each user and does "
                       "not start without it\n" +
                       kNowSends);
  EXPECT_EQ(readText(requirements), installRequirementBlock(kAdmins, kURL).str());
  EXPECT_NE(readText(requirements).find(kOff + "model_provider = \"azure\"\n"), std::string::npos);
  EXPECT_EQ(fileMode(requirements), 0644u);
  EXPECT_EQ(fileMode(etc.codexPath()), 0755u);

  // Once readable, nothing more to say; uninstall leaves the modes.
  r = installer({"-enforce", "-gateway", kURL});
  EXPECT_EQ(r.out, kWrote);
  r = installer({"-uninstall", "-enforce"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(requirements), kAdmins);
  EXPECT_EQ(fileMode(requirements), 0644u);
  EXPECT_EQ(fileMode(etc.codexPath()), 0755u);

  // What already defines our provider, or a table the block's switches
  // define, is refused, and nothing is written.
  for (const std::string& text :
       {kAdmins + "[model_providers.vorl-gateway]\nname = \"mine\"\n",
        std::string("[model_providers]\nazure = { name = \"Azure\" }\n"),
        kAdmins + "[features]\nplugins = true\n", kAdmins + "[otel]\nenvironment = \"prod\"\n"}) {
    etc.put("requirements.toml", text, 0600);
    r = installer({"-enforce", "-gateway", kURL});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(
        r.err.rfind("error: /etc/codex/requirements.toml: would no longer be valid TOML (", 0), 0u)
        << r.err;
    EXPECT_EQ(readText(requirements), text);
  }
}

TEST_F(MachineRequirement, VerifySaysWhetherTheMachinesFilesHoldCodexToTheGateway) {
  ASSERT_EQ(installer({"-silent", "-api-key", "sk_vorl_user", "-gateway", kURL}).status, 0);
  const std::string req = "/etc/codex/requirements.toml";
  const std::string managed = "/etc/codex/managed_config.toml";
  const std::string config = home + "/.codex/config.toml";
  const std::string another = "model_provider = \"other\"\n";
  struct Case {
    std::string name, requirements, managedConfig, userConfig;
    std::vector<std::string> lines;  // after the five of every report
  } cases[] = {
      {"managed_config.toml picks another provider",
       "",
       another,
       "",
       {"FAIL: " + managed +
        " selects another model provider (model_provider = \"other\"); Codex will not use the "
        "gateway."}},
      {"requirements.toml picks another provider",
       another,
       "",
       "",
       {"FAIL: " + req +
        " selects another model provider (model_provider = \"other\"); Codex will not use the "
        "gateway."}},
      {"our provider required at another URL",
       blockFor("https://elsewhere.example.test/v1"),
       "",
       "",
       {"FAIL: " + req +
        " sends the gateway provider's requests to https://elsewhere.example.test/v1; Codex will "
        "not use the gateway."}},
      {"our provider required with no URL",
       "model_provider = \"vorl-gateway\"\n",
       "",
       "",
       {"FAIL: " + req +
        " sends the gateway provider's requests to a URL it does not set; Codex will not use the "
        "gateway."}},
      {"not TOML",
       "model_provider = \n",
       "x = [\n",
       "",
       {"FAIL: " + req +
            " is not valid TOML (line 1: Error while parsing key-value pair: expected value, saw "
            "'\\n'); Codex will not start.",
        "FAIL: " + managed +
            " is not valid TOML (line 1: Error while parsing array: encountered end-of-file); "
            "Codex will not start."}},
      // The requirement holds over managed_config.toml and the user's own choice.
      {"the requirement at the URL in force",
       blockFor(kURL),
       another,
       another,
       {"OK: " + req + " holds every user of this machine to the gateway provider."}},
  };
  for (const auto& c : cases) {
    Scratch fresh;
    PrivateEtc cleanEtc(fresh.path("etc"));
    if (!c.requirements.empty()) cleanEtc.put("requirements.toml", c.requirements);
    if (!c.managedConfig.empty()) cleanEtc.put("managed_config.toml", c.managedConfig);
    std::string installed = readText(config);
    if (!c.userConfig.empty()) {
      std::string edited = installed;
      edited.replace(edited.find("model_provider = \"vorl-gateway\"\n"), 32, c.userConfig);
      writeText(config, edited);
    }
    RunOptions o;
    o.args = {"-verify", "-silent"};
    o.env = installerEnv(home, log);
    cleanEtc.use(o);
    auto r = runInstaller(o);
    writeText(config, installed);
    std::string tail;
    for (const auto& line : c.lines) tail += line + "\n";
    ASSERT_GE(r.out.size(), tail.size()) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.name << "\n" << r.out;
    EXPECT_EQ(r.status, c.lines[0].rfind("OK", 0) == 0 ? 0 : 1) << c.name << "\n" << r.out;
  }

  // After -enforce with the URL the user installed, -verify passes.
  ASSERT_EQ(installer({"-enforce", "-gateway", kURL}).status, 0);
  etc.put("managed_config.toml", another);
  auto r = installer({"-verify", "-silent"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OK: " + req + " holds every user"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(managed), std::string::npos) << r.out;
}

TEST_F(MachineRequirement, BeforeAnyInstallARequirementOfTheGatewayIsOK) {
  etc.put("requirements.toml", blockFor("https://any.example.test/v1"));
  std::string fresh = scratch.path("fresh");
  ::mkdir(fresh.c_str(), 0755);
  RunOptions o;
  o.args = {"-verify", "-silent"};
  o.env = installerEnv(fresh);
  etc.use(o);
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);  // nothing installed yet
  EXPECT_NE(r.out.find("\nOK: /etc/codex/requirements.toml holds every user of this machine to "
                       "the gateway provider.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("sends the gateway provider's requests"), std::string::npos) << r.out;
}

TEST_F(MachineRequirement, AFileThisUserCannotReadFailsVerify) {
  // As a user who is not root, in a home of their own.
  Scratch users;
  ::chmod(users.dir().c_str(), 0755);
  std::string userHome = users.path("home");
  std::string config = userHome + "/.codex/config.toml";
  RunOptions o;
  o.env = installerEnv(userHome);
  etc.use(o);
  runUnprivileged(o, users.dir());
  if (!o.uid) GTEST_SKIP() << "needs root to run as another user";
  o.args = {"-silent", "-api-key", "sk_vorl_user", "-gateway", kURL};
  ASSERT_EQ(runInstaller(o).status, 0);
  o.args = {"-silent", "-verify"};

  const std::string req = "/etc/codex/requirements.toml";
  const std::string managed = "/etc/codex/managed_config.toml";
  auto cannotRead = [](const std::string& path) {
    return "FAIL: " + path +
           " cannot be read by this user (permission denied); Codex will not start.";
  };
  const std::string keyOK = "OK: " + userHome +
                            "/.codex/vorl-gateway.key holds the tenant key that Codex sends "
                            "(sk_vorl_\u2026), readable by this user alone.";
  struct Case {
    std::string name;
    mode_t requirementsMode, managedMode, folderMode, configMode;
    std::vector<std::string> lines;  // after the five of every report
  } cases[] = {
      {"an admin's 0600 requirements.toml", 0600, 0, 0755, 0600, {keyOK, cannotRead(req)}},
      {"an admin's 0600 managed_config.toml", 0, 0600, 0755, 0600, {keyOK, cannotRead(managed)}},
      {"a folder this user may not enter",
       0644,
       0644,
       0700,
       0600,
       {keyOK, cannotRead(req), cannotRead(managed)}},
      {"the user's own config.toml, mode 000", 0, 0, 0755, 0, {cannotRead(config), keyOK}},
      {"everything readable",
       0644,
       0644,
       0755,
       0600,
       {keyOK, "OK: " + req + " holds every user of this machine to the gateway provider."}},
  };
  for (const auto& c : cases) {
    std::string folder = etc.codexPath();
    if (exists(folder)) ::chmod(folder.c_str(), 0755);
    std::filesystem::remove_all(folder);
    etc.put("placeholder", "");
    std::filesystem::remove(etc.codexPath("placeholder"));
    if (c.requirementsMode != 0) etc.put("requirements.toml", blockFor(kURL), c.requirementsMode);
    if (c.managedMode != 0) etc.put("managed_config.toml", "model = \"o3\"\n", c.managedMode);
    ::chmod(folder.c_str(), c.folderMode);
    ::chmod(config.c_str(), c.configMode);
    auto r = runInstaller(o);
    std::string tail;
    for (const auto& line : c.lines) tail += line + "\n";
    ASSERT_GE(r.out.size(), tail.size()) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.name << "\n" << r.out;
    // The five lines of the report and nothing else before the tail.
    EXPECT_NE(r.out.find("Anthropic Supported path.\n" + tail), std::string::npos) << c.name << "\n"
                                                                                   << r.out;
    bool fails = std::any_of(c.lines.begin(), c.lines.end(),
                             [](const std::string& line) { return line.rfind("FAIL", 0) == 0; });
    EXPECT_EQ(r.status, fails ? 1 : 0) << c.name;
  }
}

TEST(EnforceRun, OnlyRootAndNeitherAKeyNorVerify) {
  Scratch scratch;
  std::string home = scratch.path("home");
  ::mkdir(home.c_str(), 0755);
  bool had = exists(kPath);
  RunOptions o;
  o.args = {"-enforce", "-gateway", kURL};
  o.env = installerEnv(home);
  runUnprivileged(o, scratch.dir());
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: -enforce needs root: it writes /etc/codex/requirements.toml\n");
  EXPECT_EQ(exists(kPath), had);

  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-enforce", "-api-key", "sk_vorl_k"},
       "-enforce takes no key: install the key as each user"},
      {{"-enforce", "-verify"}, "-enforce goes with -gateway, -silent and -uninstall only"},
  };
  for (const auto& c : cases) {
    RunOptions wrong;
    wrong.args = c.args;
    wrong.env = installerEnv(home);
    auto result = runInstaller(wrong);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.substr(0, c.line.size() + 10), c.line + "\nUsage of ") << result.err;
  }
}

TEST_F(MachineRequirement, AFolderOrFileAUserOwnsIsNeverWrittenThrough) {
  // The user who owns /etc/codex could point requirements.toml at any file
  // of root's; -enforce would then write it and make it readable by all.
  std::string rootOnly = scratch.path("root-only");
  writeText(rootOnly, "# root's own\n", 0600);
  std::string theirs = scratch.path("theirs");
  ::mkdir(theirs.c_str(), 0755);
  ::chown(theirs.c_str(), 65534, 65534);
  struct Case {
    std::string name;
    std::string owned;  // what the user owns
    std::string error;
  } cases[] = {
      {"the folder", etc.codexPath(),
       "error: /etc/codex is owned by nobody, not root: give it back to root first\n"},
      {"the file", requirements,
       "error: /etc/codex/requirements.toml is owned by nobody, not root: give it back to root "
       "first\n"},
      // An admin's link into the user's folder, where the user's own link
      // leads on to root's file.
      {"a folder a link of root's leads through", theirs,
       "error: " + theirs + " is owned by nobody, not root: give it back to root first\n"},
  };
  for (const auto& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{{"-enforce", "-gateway", kURL},
                                                           {"-enforce", "-uninstall"}}) {
      etc.put("requirements.toml", blockFor("https://old.example.test/v1"), 0644);
      if (c.owned == requirements) {
        ::chown(requirements.c_str(), 65534, 65534);
      } else if (c.owned == theirs) {
        std::string link = theirs + "/requirements.toml";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(rootOnly, link);
        ::lchown(link.c_str(), 65534, 65534);
        std::filesystem::remove(requirements);
        std::filesystem::create_symlink(link, requirements);
      } else {
        std::filesystem::remove(requirements);
        std::filesystem::create_symlink(rootOnly, requirements);
        ::chown(etc.codexPath().c_str(), 65534, 65534);
      }
      std::string before = snapshot(etc.codexPath());
      auto r = installer(args);
      EXPECT_EQ(r.status, 1) << c.name << " " << args[1];
      EXPECT_EQ(r.err, c.error) << c.name << " " << args[1];
      EXPECT_EQ(snapshot(etc.codexPath()), before) << c.name;
      EXPECT_EQ(readText(rootOnly), "# root's own\n") << c.name;
      EXPECT_EQ(fileMode(rootOnly), 0600u) << c.name;
      ::chown(etc.codexPath().c_str(), 0, 0);
      std::filesystem::remove(requirements);
    }
  }
}

TEST_F(MachineRequirement, ADryRunShowsTheRequirementAndTheModesAndWritesNothing) {
  etc.put("requirements.toml", kAdmins, 0600);
  ::chmod(etc.codexPath().c_str(), 0700);
  std::string before = snapshot(etc.codexPath());
  auto r = installer({"-dry-run", "-enforce", "-gateway", kURL});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(etc.codexPath()), before);
  EXPECT_EQ(fileMode(etc.codexPath()), 0700u);
  EXPECT_EQ(
      r.out.rfind("--- /etc/codex/requirements.toml\n+++ /etc/codex/requirements.toml\n@@ ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\n+# vorlhub Codex gateway disabled: model_provider = \"azure\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--- /etc/codex\n+++ /etc/codex\nmode 0700 -> 0755\n"
                       "Nothing was written (-dry-run).\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Wrote"), std::string::npos);
  // And the removal of a requirement that is not there shows nothing.
  r = installer({"-dry-run", "-enforce", "-uninstall"});
  EXPECT_EQ(r.out, "Nothing was written (-dry-run).\n");
}
