// The stores of a Windows run in memory: HKCU\Environment, the values the
// installer keeps beside it, and the files, with failures on demand.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "constants.hpp"
#include "dry_run.hpp"
#include "env_unix.hpp"
#include "fake_system.hpp"
#include "key_file.hpp"
#include "windows_text.hpp"

using namespace installer;
using namespace testing_support;

namespace {

const std::string kHome = "C:\\Users\\John Smith";
const std::string kConfig = kHome + "\\.codex\\config.toml";
const std::string kKeyFile = kHome + "\\.codex\\vorl-gateway.key";
const std::string kURL = "https://gw.example.test/v1";
const std::string kEnvironment(kUserEnvironmentKey);
const std::string kKept = std::string(kInstallerRegistryKey) + "\\Kept";
const std::string kSet = std::string(kInstallerRegistryKey) + "\\Set";

using Registry = std::map<std::pair<std::string, std::string>, RegistryValue>;

FakeSystem profile() {
  FakeSystem system;
  system.env["HOME"] = kHome;
  system.folder(kHome);
  return system;
}

RegistryValue expandable(const std::string& text) {
  RegistryValue value = stringValue(text);
  value.type = REG_EXPAND_SZ;
  return value;
}

// What install leaves for the user's other programs, in the user's own
// environment.
std::optional<std::string> inForce(const FakeSystem& system, std::string_view name) {
  auto it = system.registry.find({kEnvironment, std::string(name)});
  if (it == system.registry.end()) return std::nullopt;
  return textOf(it->second);
}

}  // namespace

// Whatever the user had in HKCU\Environment (nothing, a plain value, one
// with %VARIABLES% kept unexpanded), install puts ours in force and every
// uninstall, after any number of installs, gives back theirs, type and
// bytes, with nothing of the installer's left.
TEST(UserEnvironment, UninstallGivesBackWhatTheUserHad) {
  struct Case {
    std::string name;
    Registry before;
  } cases[] = {
      {"nothing of theirs", {}},
      {"their own key", {{{kEnvironment, std::string(kAPIKeyVar)}, stringValue("sk-their-own")}}},
      {"both, one with variables in it",
       {{{kEnvironment, std::string(kAPIKeyVar)}, expandable("%KEYS%\\openai")},
        {{kEnvironment, std::string(kBaseURLVar)}, stringValue("https://proxy.example.test/v1")},
        {{kEnvironment, "PATH"}, expandable("%USERPROFILE%\\bin")}}},
  };
  for (const auto& c : cases) {
    FakeSystem system = profile();
    system.registry = c.before;
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_first")) << c.name;
    EXPECT_EQ(inForce(system, kAPIKeyVar), "sk_vorl_first") << c.name;
    EXPECT_EQ(inForce(system, kBaseURLVar), kURL) << c.name;
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_second")) << c.name;
    EXPECT_EQ(inForce(system, kAPIKeyVar), "sk_vorl_second") << c.name;
    EXPECT_EQ(system.calls("announce environment").size(), 2u) << c.name;
    ASSERT_FALSE(clearEnv(system)) << c.name;
    EXPECT_EQ(system.registry, c.before) << c.name;
    EXPECT_FALSE(system.has(kKeyFile)) << c.name;
  }
}

// A value the user set after the install is theirs: uninstall leaves it,
// gives back the other, and keeps nothing of the one it replaced.
TEST(UserEnvironment, AValueTheUserSetSinceStays) {
  FakeSystem system = profile();
  system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk-before");
  system.registry[{kEnvironment, std::string(kBaseURLVar)}] = stringValue("https://before.test/v1");
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours"));
  system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk-since");
  ASSERT_FALSE(clearEnv(system));
  EXPECT_EQ(inForce(system, kAPIKeyVar), "sk-since");
  EXPECT_EQ(inForce(system, kBaseURLVar), "https://before.test/v1");
  EXPECT_EQ(system.registry.size(), 2u);

  // Installed again over the user's newer value: that one is what comes
  // back.
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours"));
  ASSERT_FALSE(clearEnv(system));
  EXPECT_EQ(inForce(system, kAPIKeyVar), "sk-since");
}

// A registry value or a file that cannot be written fails the run, and the
// run changes nothing: neither the registry nor the files.
TEST(UserEnvironment, AFailedWriteChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> breakIt;
    bool uninstalling;
  } cases[] = {
      {"HKCU\\Environment",
       [](FakeSystem& system) { system.failRegistryWrite[kEnvironment] = EACCES; }, false},
      {"the installer's own key",
       [](FakeSystem& system) { system.failRegistryWrite[kSet] = EACCES; }, false},
      {"the key file", [](FakeSystem& system) { system.failWrite[kKeyFile] = ENOSPC; }, false},
      {"HKCU\\Environment, uninstalling",
       [](FakeSystem& system) { system.failRegistryWrite[kEnvironment] = EACCES; }, true},
      {"the installer's own key, uninstalling",
       [](FakeSystem& system) { system.failRegistryWrite[kSet] = EACCES; }, true},
  };
  for (const auto& c : cases) {
    FakeSystem system = profile();
    system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk-theirs");
    if (c.uninstalling) ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours")) << c.name;
    Registry before = system.registry;
    auto files = system.entries;
    c.breakIt(system);
    MaybeError err = c.uninstalling ? clearEnv(system) : applyEnv(system, kURL, "sk_vorl_new");
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(system.registry, before) << c.name;
    for (const auto& [path, entry] : files)
      EXPECT_EQ(system.data(path), entry.data) << c.name << " " << path;
    EXPECT_EQ(system.has(kKeyFile), c.uninstalling) << c.name;
    EXPECT_EQ(system.calls("announce").size(), c.uninstalling ? 1u : 0u) << c.name;
  }
}

// A run killed between any two of its registry writes, a first install or
// one that replaces our key, leaves what the next run needs: the uninstall
// after it, or after another install, gives back the user's own value, and
// no tenant key stays in the registry.
TEST(UserEnvironment, ARunKilledBetweenRegistryWritesLosesNoValueOfTheUsers) {
  for (bool reinstall : {false, true}) {
    for (size_t writes = 0;; ++writes) {
      FakeSystem system = profile();
      system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk-theirs");
      const Registry before = system.registry;
      if (reinstall) ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_first"));
      system.registryWritesBeforeKill = writes;
      (void)applyEnv(system, kURL, "sk_vorl_second");
      const bool killed = system.registryWritesBeforeKill == size_t{0};
      system.registryWritesBeforeKill.reset();
      for (bool installAgain : {false, true}) {
        FakeSystem next = system;
        if (installAgain) ASSERT_FALSE(applyEnv(next, kURL, "sk_vorl_third"));
        ASSERT_FALSE(clearEnv(next));
        std::string shown = std::string(reinstall ? "reinstall" : "install") + " killed after " +
                            std::to_string(writes) + " writes" +
                            (installAgain ? ", installed again" : "");
        EXPECT_EQ(next.registry, before) << shown;
      }
      if (!killed) break;
    }
  }
}

// A key file that cannot be removed fails the uninstall, and every value
// of the registry stays as it was: the run is all or nothing.
TEST(UserEnvironment, AKeyFileThatStaysKeepsTheRegistryAsItWas) {
  FakeSystem system = profile();
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours"));
  Registry installed = system.registry;
  system.failWrite[kHome + "\\.codex\\.vorl-gateway.key.vorlhub-old"] = EACCES;
  ASSERT_TRUE(clearEnv(system));
  EXPECT_EQ(system.registry, installed);
  EXPECT_EQ(system.data(kKeyFile), "sk_vorl_ours\n");
}

// A dry run writes nothing and shows no key: neither ours nor the user's
// own, which an uninstall would give back.
TEST(UserEnvironment, DryRunWritesNothingAndShowsNoKey) {
  FakeSystem system = profile();
  system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk-theirs");
  Registry before = system.registry;
  testing::internal::CaptureStdout();
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours", DryRun::yes));
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(system.registry, before);
  EXPECT_FALSE(system.has(kConfig));
  EXPECT_TRUE(system.calls("set registry").empty());
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours"));
  before = system.registry;
  // The old key comes masked from the plan's own read of the key file.
  for (bool uninstall : {false, true}) {
    system.reads.clear();
    testing::internal::CaptureStdout();
    ASSERT_FALSE(uninstall ? clearEnv(system, DryRun::yes)
                           : applyEnv(system, kURL, "sk_vorl_rotated", DryRun::yes));
    shown += testing::internal::GetCapturedStdout();
    for (const auto& [path, times] : system.reads) EXPECT_EQ(times, 1u) << path;
  }
  EXPECT_EQ(system.registry, before);
  EXPECT_TRUE(system.has(kKeyFile));
  EXPECT_NE(shown.find("+OPENAI_API_KEY=sk_vorl_\u2026\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("--- HKCU\\Environment\n"), std::string::npos) << shown;
  for (std::string key : {"sk-theirs", "sk_vorl_ours", "sk_vorl_rotated"})
    EXPECT_EQ(shown.find(key), std::string::npos) << key << " shown in:\n" << shown;
}

// The settings in force, each from the first store that holds it: the URL
// from config.toml, then the process environment; the key from the
// process environment, then the key file; then HKCU\Environment.
TEST(UserEnvironment, SettingsAreReadInOrder) {
  struct Case {
    std::string name;
    bool environment, files, registry;
    std::string url, key;
    bool fromEnvironment;
  } cases[] = {
      {"all three", true, true, true, "https://file.test/v1", "sk_vorl_env", true},
      {"the environment and the registry", true, false, true, "https://env.test/v1", "sk_vorl_env",
       true},
      {"files and registry", false, true, true, "https://file.test/v1", "sk_vorl_file", false},
      {"registry alone", false, false, true, "https://reg.test/v1", "sk_vorl_reg", false},
      {"nothing", false, false, false, "", "", false},
  };
  for (const auto& c : cases) {
    FakeSystem system = profile();
    if (c.environment) {
      system.env[std::string(kBaseURLVar)] = "https://env.test/v1";
      system.env[std::string(kAPIKeyVar)] = "sk_vorl_env";
    }
    if (c.files) {
      system.folder(kHome + "\\.codex");
      system.file(kConfig, "openai_base_url = \"https://file.test/v1\"\n");
      system.file(kKeyFile, "sk_vorl_file\n", 0600);
    }
    if (c.registry) {
      system.registry[{kEnvironment, std::string(kBaseURLVar)}] =
          stringValue("https://reg.test/v1");
      system.registry[{kEnvironment, std::string(kAPIKeyVar)}] = stringValue("sk_vorl_reg");
    }
    Settings settings = readEnv(system);
    EXPECT_EQ(settings.baseURL, c.url) << c.name;
    EXPECT_EQ(settings.key, c.key) << c.name;
    EXPECT_EQ(settings.keyFromEnvironment, c.fromEnvironment) << c.name;
  }
}

// -codex-only writes config.toml and the key file as a full install does,
// and HKCU\Environment, which stands for the other systems' startup files,
// is left as an uninstall leaves it: what an earlier install put there
// goes, the user's values come back, a value the user set since stays, and
// the run says so only where something of ours was in force.
TEST(UserEnvironment, CodexOnlyTakesOutWhatAnEarlierInstallSet) {
  const std::string key(kAPIKeyVar);
  const std::string url(kBaseURLVar);
  const std::string wrote =
      "Wrote openai_base_url to " + kConfig + "\nWrote the tenant key to " + kKeyFile + "\n";
  const std::string tookOut = "Took the gateway exports out of HKCU\\Environment\n";
  struct Case {
    std::string name;
    Registry before;  // the user's, before any install
    bool installedBefore;
    std::function<void(FakeSystem&)> since;  // what the user did after that install
    Registry after;
    std::string said;
  } cases[] = {
      {"no install before",
       {{{kEnvironment, key}, stringValue("sk-theirs")}},
       false,
       [](FakeSystem&) {},
       {{{kEnvironment, key}, stringValue("sk-theirs")}},
       wrote},
      {"an install over the user's values",
       {{{kEnvironment, key}, expandable("%KEYS%\\openai")},
        {{kEnvironment, "PATH"}, expandable("%USERPROFILE%\\bin")}},
       true,
       [](FakeSystem&) {},
       {{{kEnvironment, key}, expandable("%KEYS%\\openai")},
        {{kEnvironment, "PATH"}, expandable("%USERPROFILE%\\bin")}},
       wrote + tookOut},
      {"a key the user set since",
       {},
       true,
       [&](FakeSystem& system) {
         system.registry[{kEnvironment, key}] = stringValue("sk-since");
       },
       {{{kEnvironment, key}, stringValue("sk-since")}},
       wrote + tookOut},
      {"both values the user's since",
       {},
       true,
       [&](FakeSystem& system) {
         system.registry[{kEnvironment, key}] = stringValue("sk-since");
         system.registry[{kEnvironment, url}] = stringValue("https://since.test/v1");
       },
       {{{kEnvironment, key}, stringValue("sk-since")},
        {{kEnvironment, url}, stringValue("https://since.test/v1")}},
       wrote},
  };
  for (const auto& c : cases) {
    FakeSystem system = profile();
    system.registry = c.before;
    if (c.installedBefore) ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_before")) << c.name;
    c.since(system);
    size_t announced = system.calls("announce").size();
    testing::internal::CaptureStdout();
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours", DryRun::no, CodexOnly::yes)) << c.name;
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, c.said) << c.name;
    EXPECT_EQ(system.registry, c.after) << c.name;
    EXPECT_EQ(system.calls("announce").size() - announced, c.said == wrote ? 0u : 1u) << c.name;
    EXPECT_EQ(system.data(kKeyFile), "sk_vorl_ours\n") << c.name;
    // config.toml as a full install writes it.
    FakeSystem full = profile();
    ASSERT_FALSE(applyEnv(full, kURL, "sk_vorl_ours")) << c.name;
    EXPECT_EQ(system.data(kConfig), full.data(kConfig)) << c.name;
  }
}

// A dry run of -codex-only shows what it would take out of HKCU\Environment
// and writes nothing.
TEST(UserEnvironment, CodexOnlyDryRunShowsWhatGoes) {
  FakeSystem system = profile();
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_before"));
  Registry before = system.registry;
  testing::internal::CaptureStdout();
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours", DryRun::yes, CodexOnly::yes));
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(system.registry, before);
  EXPECT_EQ(system.data(kKeyFile), "sk_vorl_before\n");
  EXPECT_NE(shown.find("--- HKCU\\Environment\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-OPENAI_API_KEY=sk_vorl_\u2026\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("-OPENAI_BASE_URL=" + kURL + "\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Took"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with(std::string(kNothingWritten))) << shown;
}

// The key file in a git work tree (a profile kept in git, a repository
// above it) is named after the run's other lines, and in a dry run before
// its last line; with -codex-only too, since Codex reads that file.
TEST(UserEnvironment, AKeyFileInAGitWorkTreeIsNamed) {
  struct Case {
    std::string name;
    std::string repository;  // the folder that holds .git; none when empty
    CodexOnly codexOnly;
  } cases[] = {
      {"a profile kept in git", kHome, CodexOnly::no},
      {"a repository above the profile", "C:\\Users", CodexOnly::no},
      {"a profile kept in git, -codex-only", kHome, CodexOnly::yes},
      {"no repository", "", CodexOnly::no},
  };
  for (const auto& c : cases) {
    FakeSystem system = profile();
    if (!c.repository.empty()) system.folder(c.repository + "\\.git");
    std::string note = c.repository.empty()
                           ? ""
                           : "Note: " + kKeyFile + " is in the git repository at " + c.repository +
                                 ": the tenant key is in that file now; keep it out of commits.\n";
    testing::internal::CaptureStdout();
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours", DryRun::yes, c.codexOnly)) << c.name;
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(shown.ends_with("\n" + note + std::string(kNothingWritten))) << c.name << shown;
    testing::internal::CaptureStdout();
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_ours", DryRun::no, c.codexOnly)) << c.name;
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(said.ends_with("\n" + note)) << c.name << said;
  }
}

// What is not a file where a file takes a second name stops the run before
// anything is written, named as on the other systems: the folder an earlier
// uninstall moved beside the key file with its own words.
TEST(UserEnvironment, AFolderWhereAFileTakesASecondNameStopsTheRun) {
  struct Case {
    std::string side;
    std::string message;
  } cases[] = {
      {kHome + "\\.codex\\.vorl-gateway.key.vorlhub-old",
       " is a folder an earlier uninstall moved there: move it back by hand, then run again"},
      {kHome + "\\.codex\\.config.toml.vorlhub-new", " is not a file; move it away and run again"},
  };
  for (const auto& c : cases) {
    for (bool uninstalling : {false, true}) {
      FakeSystem system = profile();
      ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_first")) << c.side;
      system.folder(c.side);
      Registry before = system.registry;
      auto files = system.entries;
      MaybeError err = uninstalling ? clearEnv(system) : applyEnv(system, kURL, "sk_vorl_second");
      ASSERT_TRUE(err) << c.side;
      EXPECT_EQ(err->message, c.side + c.message);
      EXPECT_EQ(system.registry, before) << c.side;
      for (const auto& [path, entry] : files)
        EXPECT_EQ(system.data(path), entry.data) << c.side << " " << path;
    }
  }
}
