// Root acting as the owner of the home it runs for, in memory; the real
// switch is shown by whole runs as root in env_unix_test.
#include "home_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fake_system.hpp"
#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(ActAsHomeOwner, OnlyRootForAnotherUsersHomeSwitches) {
  struct Case {
    bool root;
    std::optional<std::string> home;
    Owner homeOwner;
    std::vector<std::string> log;
  } cases[] = {
      // The owner's login shell chooses their startup files.
      {true, "/home/u", {1234, 1235}, {"setenv SHELL", "become 1234:1235"}},
      {true, "/root", {0, 0}, {}},
      {true, "/home/u-group-root", {1234, 0}, {"setenv SHELL", "become 1234:0"}},
      {false, "/home/u", {1234, 1235}, {}},
      {true, std::nullopt, {1234, 1235}, {}},
      {true, "", {1234, 1235}, {}},
      {true, "/home/missing", {1234, 1235}, {}},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.root = c.root;
    if (c.home) fake.env["HOME"] = *c.home;
    if (c.home && !c.home->empty() && *c.home != "/home/missing") {
      fake.folder(*c.home);
      fake.entries[*c.home].owner = c.homeOwner;
    }
    EXPECT_FALSE(actAsHomeOwner(fake)) << c.home.value_or("(unset)");
    EXPECT_EQ(fake.log, c.log) << c.home.value_or("(unset)");
    if (!c.log.empty()) EXPECT_EQ(fake.user.uid, c.homeOwner.uid);
  }
}

TEST(ActAsHomeOwner, TheOwnersLoginShellChoosesTheirFiles) {
  struct Case {
    std::optional<std::string> shell;  // none: no entry in the user database
    std::string want;
  } cases[] = {{"/usr/bin/zsh", "/usr/bin/zsh"}, {"", "/bin/sh"}, {std::nullopt, "/bin/sh"}};
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.root = true;
    fake.env = {{"HOME", "/home/zed"}, {"SHELL", "/bin/bash"}};
    fake.folder("/home/zed");
    fake.entries["/home/zed"].owner = {1234, 1234};
    if (c.shell) fake.accounts.push_back({"zed", {1234, 1234}, "/home/zed", *c.shell});
    EXPECT_FALSE(actAsHomeOwner(fake));
    EXPECT_EQ(fake.env["SHELL"], c.want) << c.shell.value_or("(no entry)");
  }
}

TEST(ActForUser, TakesTheUsersEntryAndDropsRootsSettings) {
  FakeSystem fake;
  fake.root = true;
  fake.env = {{"HOME", "/root"},
              {"SHELL", "/bin/bash"},
              {"ZDOTDIR", "/root/zsh"},
              {"XDG_CONFIG_HOME", "/root/.config"},
              {"CODEX_HOME", "/root/.codex"},
              {"PATH", "/usr/bin:/bin"}};
  fake.accounts = {{"fiona", {1500, 1600}, "/home/fiona", "/usr/bin/fish"},
                   {"noshell", {1501, 1601}, "/home/noshell", ""},
                   {"root", {0, 0}, "/root", "/bin/bash"}};
  fake.folder("/home/fiona");
  ASSERT_FALSE(actForUser(fake, "fiona", HomeMustExist::yes));
  EXPECT_EQ(fake.env,
            (std::map<std::string, std::string>{
                {"HOME", "/home/fiona"}, {"SHELL", "/usr/bin/fish"}, {"PATH", "/usr/bin:/bin"}}));
  EXPECT_EQ(fake.calls("become"), std::vector<std::string>{"become 1500:1600"});

  struct Case {
    bool root;
    std::string name;
    HomeMustExist mustExist;
    std::string error;  // empty: it acts
  } cases[] = {
      {false, "fiona", HomeMustExist::yes, "-user needs root: only root can act for another user"},
      {true, "nobody-here", HomeMustExist::no, "no user named nobody-here"},
      // A home that is not there, before the switch; -verify only reads.
      {true, "noshell", HomeMustExist::yes,
       "/home/noshell does not exist: make the user's home first, or run the installer as the "
       "user"},
      {true, "noshell", HomeMustExist::no, ""},
      {true, "root", HomeMustExist::yes, ""},
  };
  for (const auto& c : cases) {
    FakeSystem run = fake;
    run.log.clear();
    run.root = c.root;
    run.folder("/root");
    auto err = actForUser(run, c.name, c.mustExist);
    EXPECT_EQ(err ? err->message : "", c.error) << c.name;
    bool becomes = c.error.empty() && c.name != "root";
    EXPECT_EQ(run.calls("become").size(), becomes ? 1u : 0u) << c.name;
    if (c.name == "noshell" && c.error.empty()) EXPECT_EQ(run.env["SHELL"], "/bin/sh");
  }
}

TEST(ActAsHomeOwner, AFailedSwitchNamesTheHome) {
  FakeSystem fake;
  fake.root = true;
  fake.env["HOME"] = "/home/u";
  fake.folder("/home/u");
  fake.entries["/home/u"].owner = {1234, 1235};
  // Makes the fake's switch fail with this code, whose text must end up after the home's name.
  fake.failBecome = EPERM;
  auto err = actAsHomeOwner(fake);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "cannot act as the owner of /home/u: operation not permitted");
}

// An empty HOME is not refused, because homeDir fails on it and the check then has no folder to
// look for.
TEST(HomeMustExistForRoot, OnlyRootIsRefusedAHomeThatIsNotThere) {
  struct Case {
    bool root;
    std::string home;
    bool refused;
  } cases[] = {
      {true, "/home/typo", true},   {true, "/home/u", false},  {true, "", false},
      {false, "/home/typo", false}, {false, "/home/u", false},
  };
  for (const auto& c : cases) {
    FakeSystem fake;
    fake.root = c.root;
    fake.env["HOME"] = c.home;
    fake.folder("/home/u");
    auto err = homeMustExistForRoot(fake);
    EXPECT_EQ(err.has_value(), c.refused) << c.home;
    if (err)
      EXPECT_EQ(err->message, c.home +
                                  " does not exist: make the user's home first, or run the "
                                  "installer as the user");
    // The check only looks; switching user is left to actAsHomeOwner.
    EXPECT_TRUE(fake.log.empty());
  }
}

namespace {

// Has to differ from 0, and serves as both user and group of the home.
constexpr unsigned kUser = 65534;

// Whole runs as root with HOME belonging to kUser (or to root).
class RootRuns : public ::testing::Test {
protected:
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string who = scratch.path("who");
  std::string outside = scratch.path("outside");

  void SetUp() override {
    // Only root can give files away and switch user. A skip in SetUp also keeps the test body from
    // running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The user must reach their home inside the scratch folder.
    ::chmod(scratch.dir().c_str(), 0755);
    makeOpenFolder(log);
    makeOpenFolder(who);
    ::mkdir(outside.c_str(), 0755);
    // A zsh that notes who runs it, first on PATH, for the startup file check.
    writeText(scratch.path("bin/zsh"),
              "#!/bin/sh\nid -u >>\"" + who + "/zsh\"\nexec /usr/bin/zsh \"$@\"\n", 0755);
  }
  // Where the user's stand-ins write their logs.
  static void makeOpenFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0777);
    ::chmod(path.c_str(), 0777);
  }
  void makeHome(unsigned owner) {
    ::mkdir(home.c_str(), 0755);
    ::chown(home.c_str(), owner, owner);
  }
  RunResult runAs(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    // Puts the zsh wrapper before any other zsh. The extra variables are set afterwards and so win
    // over both this and installerEnv.
    o.env["PATH"] = scratch.path("bin") + ":" + o.env["PATH"];
    for (auto& [k, v] : extra) o.env[k] = v;
    return runInstaller(o);
  }
  RunResult install(const Env& extra = {}) {
    return runAs({"-silent", "-api-key", "sk_vorl_0123456789abcdef", "-gateway",
                  "https://gw.example.test/v1"},
                 extra);
  }
  // lstat gives the owner of a link itself and not of its target. A path that is not there gives
  // ~0u, which equals neither kUser nor 0, so the comparison fails.
  static unsigned ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : ~0u;
  }
};

}  // namespace

TEST_F(RootRuns, ActAsTheOwnerOfTheHome) {
  for (unsigned owner : {kUser, 0u}) {
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(log);
    makeOpenFolder(log);
    std::filesystem::remove(who + "/zsh");
    makeHome(owner);
    for (std::string folder : {"/.config"}) {
      ::mkdir((home + folder).c_str(), 0755);
      ::chown((home + folder).c_str(), owner, owner);
    }
    // A user export to disable, so that zsh checks the edit.
    writeText(home + "/.zshrc", "export OPENAI_API_KEY=mine\n", 0644);
    ::chown((home + "/.zshrc").c_str(), owner, owner);

    auto r = install({{"SHELL", "/bin/zsh"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& path :
         {home + "/.codex", home + "/.codex/config.toml", home + "/.codex/vorl-gateway.key",
          home + "/.config/environment.d",
          home + "/.config/environment.d/vorl-codex-gateway.conf"}) {
      EXPECT_EQ(ownerOf(path), owner) << path;
    }
    // zsh checks the edit as the user.
    std::string ran = readText(who + "/zsh");
    EXPECT_FALSE(ran.empty());
    for (size_t at = 0; at < ran.size(); at = ran.find('\n', at) + 1)
      EXPECT_EQ(ran.substr(at, ran.find('\n', at) - at), std::to_string(owner));
    auto calls = loggedCalls(log);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(log))
      EXPECT_EQ(ownerOf(entry.path()), owner) << "launchctl ran as another user";
  }
}

TEST_F(RootRuns, LinksToWhatTheUserCannotWriteAreRefused) {
  const std::string block =
      "# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://old.example/v1'\n"
      "export OPENAI_API_KEY='sk_vorl_old'\n";
  struct Case {
    std::string link;  // in the home
    std::string shell;
    bool uninstall;
    std::string rootText;
    int status;
    // What fails first: a file that takes the key is made private before
    // its first byte.
    std::string op = "open";
  } cases[] = {
      {".codex/config.toml", "/bin/bash", false, "model = \"root's\"\n", 1},
      {".zshrc", "/bin/zsh", false, "# root's own\n", 1, "chmod"},
      {".zshrc", "/bin/zsh", true, "# root's own\n" + block, 1},
      // Uninstall passes over a config.toml it cannot write.
      {".codex/config.toml", "/bin/bash", true,
       "# >>> vorlhub Codex gateway >>>\nopenai_base_url = \"https://old.example/v1\"\n"
       "# <<< vorlhub Codex gateway <<<\n",
       0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(log);
    makeOpenFolder(log);
    makeHome(kUser);
    std::string link = home + "/" + c.link;
    std::string rootFile = outside + "/root-file";
    writeText(rootFile, c.rootText, 0644);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    ::chown((home + "/.codex").c_str(), kUser, kUser);
    std::filesystem::create_symlink(rootFile, link);
    ::lchown(link.c_str(), kUser, kUser);
    std::string before = snapshot(home);

    auto r = c.uninstall ? runAs({"-silent", "-uninstall"}, {{"SHELL", c.shell}})
                         : install({{"SHELL", c.shell}});
    std::string context = c.link + (c.uninstall ? " uninstall" : " install");
    EXPECT_EQ(r.status, c.status) << context << r.err;
    if (c.status == 1) {
      std::string reason = c.op == "chmod" ? "operation not permitted" : "permission denied";
      EXPECT_EQ(r.err, "error: " + c.op + " " + link + ": " + reason + "\n") << context;
      EXPECT_EQ(snapshot(home), before) << context;
      EXPECT_TRUE(loggedCalls(log).empty()) << context;
    }
    EXPECT_EQ(readText(rootFile), c.rootText) << context;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << context;
  }
}

TEST_F(RootRuns, ACodexFolderRootMadeStopsTheInstall) {
  // .codex is made after this and not given away, so the user can look into it but cannot create
  // config.toml there.
  makeHome(kUser);
  ::mkdir((home + "/.codex").c_str(), 0755);  // root's
  std::string before = snapshot(home);
  auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + home + "/.codex/config.toml: permission denied\n");
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(loggedCalls(log).empty());
}

TEST_F(RootRuns, AHomeThatDoesNotExistIsRefusedBeforeAnythingIsWritten) {
  // Takes in the whole scratch folder, because the home itself is not there and must not appear.
  std::string before = snapshot(scratch.dir());
  for (auto args : std::vector<std::vector<std::string>>{
           {"-silent", "-api-key", "sk_vorl_0123456789abcdef"}, {"-silent", "-uninstall"}}) {
    auto r = runAs(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + home +
                         " does not exist: make the user's home first, or run the installer as "
                         "the user\n");
    EXPECT_EQ(snapshot(scratch.dir()), before) << args[1];
    EXPECT_TRUE(loggedCalls(log).empty());
  }
  // -verify reads what there is, as before.
  auto r = runAs({"-silent", "-verify"});
  // Status 1 comes from the missing settings; the report below shows that the run was not refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("openai_base_url / OPENAI_BASE_URL = (not set)\n", 0), 0u) << r.out;

  // A user who is not root makes their own home, as before.
  RunOptions o;
  o.args = {"-silent", "-api-key", "sk_vorl_0123456789abcdef"};
  o.env = installerEnv(home, log);
  // Starts the installer as this user from the outset, so homeMustExistForRoot lets the missing
  // home pass.
  o.uid = kUser;
  // Open to anyone, so that the user can make a home inside it.
  makeOpenFolder(scratch.path("open"));
  // Changes the fixture's home as well, so the owner check at the end looks at the new folder.
  o.env["HOME"] = home = scratch.path("open/home");
  r = runInstaller(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ownerOf(home), kUser);
}

TEST_F(RootRuns, AHomeWithADotDotIsJudgedAsTheStoresUseIt) {
  // The owner plants x -> / in their home: <home>/x/.. names / to the
  // kernel, <home> to the stores.
  makeHome(kUser);
  std::filesystem::create_symlink("/", home + "/x");
  ::lchown((home + "/x").c_str(), kUser, kUser);
  std::string rootFile = outside + "/root-only";
  writeText(rootFile, "# root's own\n", 0600);
  // nobody's login shell (nologin) is no bash nor zsh: .profile is theirs.
  std::filesystem::create_symlink(rootFile, home + "/.profile");
  ::lchown((home + "/.profile").c_str(), kUser, kUser);
  std::string before = snapshot(home);
  auto r = install({{"HOME", home + "/x/.."}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + home + "/.profile: permission denied\n");
  EXPECT_EQ(readText(rootFile), "# root's own\n");
  EXPECT_EQ(snapshot(home), before);

  // A ".." over a folder that is not there names the home all the same.
  std::filesystem::remove(home + "/.profile");
  r = install({{"HOME", scratch.path("no-such-folder/../home")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ownerOf(home + "/.profile"), kUser);
}

TEST_F(RootRuns, TheSwitchToTheOwnerLeavesNoCapability) {
  // Inherited securebits keep every capability across setuid: the run would
  // still be root in all but name.
  if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  makeHome(kUser);
  std::string before = snapshot(home);
  RunOptions o;
  o.args = {"--securebits", "+no_setuid_fixup", kInstaller,
            "-silent",      "-api-key",         "sk_vorl_0123456789abcdef"};
  o.env = installerEnv(home, log);
  auto r = run("/usr/bin/setpriv", o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot act as the owner of " + home +
                       ": the run could still act as root (capabilities kept)\n");
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(loggedCalls(log).empty());
}

TEST_F(RootRuns, RootForItsOwnHomeRefusesAnotherUsersFolders) {
  makeHome(0);
  std::string theirs = scratch.path("theirs");
  ::mkdir(theirs.c_str(), 0755);
  ::chown(theirs.c_str(), kUser, kUser);
  std::string mine = scratch.path("mine");
  ::mkdir(mine.c_str(), 0755);
  struct Case {
    std::string variable, value;
    bool refused;
  } cases[] = {
      {"CODEX_HOME", theirs, true},
      {"CODEX_HOME", theirs + "/not-yet/codex", true},  // the nearest folder that is there
      {"ZDOTDIR", theirs, true},
      {"XDG_CONFIG_HOME", theirs, true},
      {"XDG_CONFIG_HOME", "relative/" + theirs, false},  // not read then
      {"CODEX_HOME", mine, false},
  };
  for (const auto& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"-silent", "-api-key", "sk_vorl_0123456789abcdef"}, {"-silent", "-uninstall"}}) {
      std::string before = snapshot(scratch.dir());
      auto r = runAs(args, {{c.variable, c.value}, {"SHELL", "/bin/zsh"}});
      std::string context = c.variable + "=" + c.value + " " + args[1];
      if (!c.refused) {
        EXPECT_EQ(r.status, 0) << context << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1) << context;
      EXPECT_EQ(r.err, "error: " + c.variable + " " + c.value +
                           " belongs to nobody: run as that user, or use -user\n")
          << context;
      EXPECT_EQ(snapshot(scratch.dir()), before) << context;
    }
  }
  // -verify only reads.
  auto r = runAs({"-silent", "-verify"}, {{"CODEX_HOME", theirs}});
  EXPECT_EQ(r.err, "");
}

TEST_F(RootRuns, RootForAHomeOfItsOwnRefusesAFolderInItOfAnotherUser) {
  // A home of root's (the user may not write it) in which the user owns a
  // folder of the stores, and links from there to root's files; or a link
  // of root's that leads to a file in a folder of the user's, which they
  // may make a link to root's files at any time.
  const std::string rootText = "root:x:0:\n";
  // Named by whoever owns the folder above it: root's terminal gets no
  // control character of theirs.
  std::string theirs = scratch.path("the\x1b[2Jirs");
  struct Case {
    std::string folder;  // the user's
    std::string link;    // to the root-only file, or into their folder
    std::string shell;
    std::string shown;
  } cases[] = {
      {home + "/.codex", home + "/.codex/config.toml", "/bin/bash", home + "/.codex"},
      {home + "/.codex", home + "/.codex/vorl-gateway.key", "/bin/bash", home + "/.codex"},
      {home + "/.config", home + "/.config/fish/conf.d/vorl-codex-gateway.fish", "/usr/bin/fish",
       home + "/.config"},
      {home + "/.config", home + "/.config/environment.d/vorl-codex-gateway.conf", "/bin/bash",
       home + "/.config"},
      {theirs, home + "/.bashrc", "/bin/bash", scratch.path("the\\x1b[2Jirs")},
      {theirs, home + "/.profile", "/bin/sh", scratch.path("the\\x1b[2Jirs")},
  };
  for (const auto& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"-silent", "-api-key", "sk_vorl_0123456789abcdef"},
             {"-dry-run", "-silent", "-api-key", "sk_vorl_0123456789abcdef"},
             {"-silent", "-uninstall"}}) {
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(theirs);
      makeHome(0);
      std::string rootFile = outside + "/root-only";
      writeText(rootFile, rootText, 0600);
      std::filesystem::create_directories(c.folder);
      std::filesystem::create_directories(std::filesystem::path(c.link).parent_path());
      // The user's folder alone: one of root's below it is theirs to swap.
      ::chown(c.folder.c_str(), kUser, kUser);
      if (c.folder == theirs) {
        // Their file, or the link they made of it to root's.
        std::string file = theirs + "/startup";
        if (c.link == home + "/.bashrc")
          writeText(file, "# theirs\n", 0644);
        else
          std::filesystem::create_symlink(rootFile, file);
        ::lchown(file.c_str(), kUser, kUser);
        std::filesystem::create_symlink(file, c.link);
      } else {
        std::filesystem::create_symlink(rootFile, c.link);
        ::lchown(c.link.c_str(), kUser, kUser);
      }
      std::string before = snapshot(scratch.dir());
      auto r = runAs(args, {{"SHELL", c.shell}});
      std::string context = c.link + " " + args[args.size() - 1];
      EXPECT_EQ(r.status, 1) << context << r.out;
      EXPECT_EQ(r.err, "error: " + c.shown + " belongs to nobody: run as that user, or use -user\n")
          << context;
      EXPECT_EQ(readText(rootFile), rootText) << context;
      EXPECT_EQ(fileMode(rootFile), 0600u) << context;
      EXPECT_EQ(snapshot(scratch.dir()), before) << context;
      EXPECT_TRUE(loggedCalls(log).empty()) << context;
    }
  }
}

TEST_F(RootRuns, AHomeOfRootsReachedThroughAUsersLinkIsRefused) {
  // HOME names root's folder through a link of the user's, which they may
  // point at any folder of root's.
  makeHome(0);
  std::string theirs = scratch.path("theirs");
  ::mkdir(theirs.c_str(), 0755);
  ::chown(theirs.c_str(), kUser, kUser);
  std::string link = theirs + "/home";
  std::filesystem::create_symlink(home, link);
  ::lchown(link.c_str(), kUser, kUser);
  for (auto args : std::vector<std::vector<std::string>>{
           {"-silent", "-api-key", "sk_vorl_0123456789abcdef"}, {"-silent", "-uninstall"}}) {
    std::string before = snapshot(scratch.dir());
    auto r = runAs(args, {{"HOME", link}});
    EXPECT_EQ(r.status, 1) << args[1] << r.out;
    EXPECT_EQ(r.err, "error: " + link + " belongs to nobody: run as that user, or use -user\n")
        << args[1];
    EXPECT_EQ(snapshot(scratch.dir()), before) << args[1];
  }
}

TEST_F(RootRuns, RootFollowsNoLinkAnotherUserPlantedInASharedFolder) {
  // A sticky folder that everyone may write, as /tmp: another user's link
  // there is not followed; root's own, or the folder owner's, is.
  std::string shared = scratch.path("shared");
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  std::string rootFile = outside + "/root-only";
  struct Case {
    unsigned linkOwner;
    bool refused;
  } cases[] = {{kUser, true}, {0, false}};
  for (const auto& c : cases) {
    writeText(rootFile, "# root's own\n", 0600);
    std::string profile = shared + "/gateway.mobileconfig";
    std::filesystem::remove(profile);
    std::filesystem::create_symlink(rootFile, profile);
    ::lchown(profile.c_str(), c.linkOwner, c.linkOwner);
    auto r = runAs({"-mobileconfig", profile, "-gateway", "https://gw.example.test/v1"});
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "error: " + profile +
                           ": a link in a folder that others may write; write to another path\n");
      EXPECT_EQ(readText(rootFile), "# root's own\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(readText(rootFile).find("PayloadContent"), std::string::npos);
    }
  }
}

TEST_F(RootRuns, UninstallFollowsNoLinkAnotherUserPlantedAsInstallDoes) {
  // CODEX_HOME a shared folder (as /tmp): another user plants the key file,
  // or config.toml, as a link to a file of root's alone.
  makeHome(0);
  std::string shared = scratch.path("shared");
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  std::string rootFile = outside + "/root-only";
  const std::string rootText =
      "# >>> vorlhub Codex gateway >>>\nopenai_base_url = \"https://gw.example.test/v1\"\n"
      "# <<< vorlhub Codex gateway <<<\nroot's own\n";
  struct Case {
    std::string planted;
    std::vector<std::string> args;
  } cases[] = {
      {"vorl-gateway.key", {"-silent", "-uninstall"}},
      {"vorl-gateway.key", {"-dry-run", "-silent", "-uninstall"}},
      {"vorl-gateway.key", {"-silent", "-api-key", "sk_vorl_0123456789abcdef"}},
      {"vorl-gateway.key", {"-dry-run", "-silent", "-api-key", "sk_vorl_0123456789abcdef"}},
      {"config.toml", {"-silent", "-uninstall"}},
      {"config.toml", {"-dry-run", "-silent", "-uninstall"}},
  };
  for (const auto& c : cases) {
    std::string context = c.planted + " " + c.args[c.args.size() - 1];
    std::filesystem::remove_all(shared + "/" + c.planted);
    writeText(rootFile, rootText, 0600);
    std::string link = shared + "/" + c.planted;
    std::filesystem::create_symlink(rootFile, link);
    ::lchown(link.c_str(), kUser, kUser);
    // Nor is anything beside where it leads taken for a file of the run's.
    writeText(outside + "/.root-only.vorlhub-old", "root's too\n", 0600);
    std::string before = snapshot(scratch.dir());
    auto r = runAs(c.args, {{"CODEX_HOME", shared}});
    EXPECT_EQ(r.status, 1) << context;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(r.err, "error: " + link +
                         ": a link in a folder that others may write; write to another path\n")
        << context;
    EXPECT_EQ(readText(rootFile), rootText) << context;
    EXPECT_EQ(snapshot(scratch.dir()), before) << context;
    std::filesystem::remove(link);
  }
}
