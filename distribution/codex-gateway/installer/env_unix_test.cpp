// The stores together: in memory, for the order of the stores and what
// happens when each fails; then through runs of the built installer in a
// scratch home, for what only real files and processes show.
#include "env_unix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "dry_run.hpp"
#include "environment_d.hpp"
#include "fake_system.hpp"
#include "paths.hpp"
#include "real_system.hpp"
#include "test_support.hpp"
#include "verify.hpp"

using namespace installer;
using namespace testing_support;

namespace {

// Several checks look for the first ten characters of this key instead of the whole, because
// config.toml carries a ten-character prefix of it and not the key. One search then serves for
// config.toml and for the files that hold the key entire.
const std::string kKey = "sk_vorl_0123456789abcdef";
// Names under .test are reserved, so no public host answers to this one.
const std::string kURL = "https://gw.example.test/v1";

// The fixture for runs of applyEnv and clearEnv against a fake machine: a test sets failures by
// path in the fake, calls the function in this process, then reads back the fake's log and
// entries. Tests that loop over cases call SetUp again by hand, which puts back the environment
// and the four entries it names and nothing else, so they must clear other files, failures and the
// log themselves.
class StoresInMemory : public ::testing::Test {
protected:
  // Failures are set per path as errno values (failRead, failWrite, failMode, failRemove) and stay
  // set until a test assigns or clears them. The log holds one line per action in order, and
  // calls() picks lines out of it by how they begin.
  FakeSystem system;
  std::string config = "/home/u/.codex/config.toml";
  std::string rc = "/home/u/.bashrc";
  std::string envFile = "/home/u/.config/environment.d/vorl-codex-gateway.conf";

  // Assigning the environment replaces the whole map, so a SHELL or CODEX_HOME that an earlier
  // case set is gone after a second call. Files that a run made, such as .profile, stay.
  void SetUp() override {
    system.env = {{"HOME", "/home/u"}, {"SHELL", "/bin/bash"}};
    // This folder is what makes an install write the environment.d file here: the fake home has no
    // /etc/environment, and one of the two must exist.
    system.folder("/home/u/.config");
    system.folder("/home/u/.codex");
    system.file(config, "model = \"o3\"\n");
    system.file(rc, "alias ll='ls -l'\n");
  }
};

}  // namespace

// The two setenv lines come before the lock because applyEnv sets its own process's variables
// before it looks for the home. The unlock comes last because the plan owns the lock and gives it
// up when applyEnv returns, after launchctl has run.
TEST_F(StoresInMemory, InstallWritesUnderTheLockAndRunsLaunchctlLast) {
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  // A link to a second name appears just for config.toml and .bashrc, which had bytes to give
  // back. The key file, .profile and the environment.d file are new, so there is nothing to save
  // and nothing to remove at the end: two links, two removes.
  std::vector<std::string> want = {
      "setenv OPENAI_BASE_URL",
      "setenv OPENAI_API_KEY",
      "lock /home/u",
      // Each file is made whole beside the old one and renamed over it.
      "write-new /home/u/.codex/.config.toml.vorlhub-new",
      "link /home/u/.codex/.config.toml.vorlhub-old",
      "rename " + config,
      "write-new /home/u/.codex/.vorl-gateway.key.vorlhub-new",  // the key file, new
      "rename /home/u/.codex/vorl-gateway.key",
      "write-new /home/u/..bashrc.vorlhub-new",  // 0600 before its first byte: it takes the key
      "link /home/u/..bashrc.vorlhub-old",
      "rename " + rc,
      "write-new /home/u/..profile.vorlhub-new",  // bash's login file, made
      "rename /home/u/.profile",
      "mkdir /home/u/.config/environment.d",
      "write-new /home/u/.config/environment.d/.vorl-codex-gateway.conf.vorlhub-new",
      "rename " + envFile,
      // Each folder renamed into, flushed once, after the last rename.
      "flush /home/u/.codex",
      "flush /home/u",
      "flush /home/u/.config/environment.d",
      // The old files' second names go once every write has succeeded.
      "remove /home/u/.codex/.config.toml.vorlhub-old",
      "remove /home/u/..bashrc.vorlhub-old",
      "run launchctl setenv OPENAI_BASE_URL " + kURL,
      "run launchctl setenv OPENAI_API_KEY " + kKey,
      "unlock /home/u",
  };
  // Comparing the whole log, and not single lines of it, also fails on a step too many, such as a
  // second flush of a folder or a chmod of a file that was made private from the start.
  EXPECT_EQ(system.log, want);
  EXPECT_EQ(system.data(envFile), "OPENAI_BASE_URL=" + kURL + "\nOPENAI_API_KEY=" + kKey + "\n");
}

// Five of the cases fail the run and must leave config.toml and .bashrc as they were, whichever of
// them had been written by then. The two that concern the environment.d file are passed over: the
// run succeeds and the required stores are written.
TEST_F(StoresInMemory, AFailingStoreLeavesEveryOtherAsItWas) {
  // The three flags say whether a store's bytes differ after the run, so a case that fails expects
  // three times false. The path in the error is that of the user's file, not that of the new file
  // beside it.
  struct Case {
    std::string name;
    // Each map goes from a path to the errno its read or write gives. A case leaves the one it
    // does not need empty, and the assignment in the loop then clears what the case before had
    // set.
    std::map<std::string, int> failRead, failWrite;
    std::string error;  // empty: the install succeeds
    bool configWritten, rcWritten, envFileWritten;
  } cases[] = {
      {"config.toml cannot be read",
       {{config, EACCES}},
       {},
       "open " + config + ": permission denied",
       false,
       false,
       false},
      {"config.toml cannot be written",
       {},
       {{config, ENOSPC}},
       "write " + config + ": no space left on device",
       false,
       false,
       false},
      {"the startup file cannot be written",
       {},
       {{rc, EFBIG}},
       "write " + rc + ": file too large",
       false,
       false,
       false},
      {"the startup file cannot be read",
       {{rc, EACCES}},
       {},
       "open " + rc + ": permission denied",
       false,
       false,
       false},
      {"bash's login file cannot be made",
       {},
       {{"/home/u/.profile", EACCES}},
       "write /home/u/.profile: permission denied",
       false,
       false,
       false},
      {"the environment.d file cannot be written", {}, {{envFile, EIO}}, "", true, true, false},
      {"its folder cannot be made",
       {},
       {{"/home/u/.config/environment.d", EACCES}},
       "",
       true,
       true,
       false},
  };
  // The cases share one fixture, so everything a case may have changed is put back at the top of
  // the loop.
  for (const auto& c : cases) {
    SetUp();
    system.log.clear();
    // A case that succeeds makes .profile and SetUp does not take it away. It must be absent here,
    // because its presence after the run is the sign that the run went through.
    system.entries.erase("/home/u/.profile");
    // The old line gives the store something to lose. The folder's entry is erased next, so that
    // the run has to make the folder, which is the step the last case fails.
    system.file(envFile, "OLD=1\n");
    system.entries.erase("/home/u/.config/environment.d");
    // When the write of the file itself is to fail, its folder must be there, or the run would be
    // stopped a step earlier than the case means.
    if (c.failWrite.count(envFile) != 0) system.folder("/home/u/.config/environment.d");
    system.failRead = c.failRead;
    system.failWrite = c.failWrite;
    std::string envBefore = system.data(envFile);

    auto err = applyEnv(system, kURL, kKey);
    // No error is compared as an empty message, so one line checks both the cases that fail and
    // those that are passed over.
    EXPECT_EQ(err ? err->message : "", c.error) << c.name;
    EXPECT_EQ(system.data(config) != "model = \"o3\"\n", c.configWritten) << c.name;
    EXPECT_EQ(system.data(rc) != "alias ll='ls -l'\n", c.rcWritten) << c.name;
    EXPECT_EQ(system.data(envFile) != envBefore, c.envFileWritten) << c.name;
    // On a failure .profile is either never made or taken back; on success it is there, also where
    // the environment.d file was passed over.
    EXPECT_EQ(system.has("/home/u/.profile"), c.error.empty()) << c.name;
    // applyEnv returns on a failed plan before it reaches launchctl, so the count is none or both,
    // never one.
    EXPECT_EQ(system.calls("run launchctl").size(), c.error.empty() ? 2u : 0u) << c.name;
    // The log was cleared for this case, so exactly one unlock shows that an early return gives
    // the lock up as well.
    EXPECT_EQ(system.calls("unlock").size(), 1u) << c.name;
  }
}

// Stands in for a kill at any moment: the fake keeps its files as they were after each step of a
// run, and in each of those states a file must hold either all of its old bytes or all of its new
// ones. A file written in place would show a third, partial text here.
TEST_F(StoresInMemory, EveryFileIsOldOrNewAtEveryInstant) {
  // A realistic home: Codex's tables after the user's settings.
  system.file(config, "model = \"o3\"\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n");
  // The user's own export makes the run change a line in the middle of the file besides adding a
  // block, and gives the uninstall a line to give back.
  system.file(rc, "alias ll='ls -l'\nexport OPENAI_API_KEY=mine\n");
  const std::vector<std::string> files = {config, rc, "/home/u/.profile", envFile};
  // A path that a recorded state lacks reads as "(missing)". That has to be the same text now()
  // gets for an absent file, since .profile is not there before the first run and the two are
  // compared.
  auto contents = [&](const std::map<std::string, std::string>& state, const std::string& path) {
    auto it = state.find(path);
    return it == state.end() ? std::string("(missing)") : it->second;
  };
  // The watched files as they stand at the moment of the call, taken once before and once after a
  // run: the two texts that a state may show.
  auto now = [&] {
    std::map<std::string, std::string> state;
    for (const auto& path : files) state[path] = system.data(path);
    return state;
  };
  // The order counts, as each run starts from the files the one before left: a first install, a
  // change of key, a key shorter than the one it replaces, whose new file is smaller than the old,
  // and the removal of it all.
  struct Run {
    std::string name;
    std::function<MaybeError()> run;
  } runs[] = {
      {"install", [&] { return applyEnv(system, kURL, kKey); }},
      {"reinstall with another key", [&] { return applyEnv(system, kURL, "sk_vorl_another_key"); }},
      {"reinstall with a shorter key", [&] { return applyEnv(system, kURL, "sk_vorl_k"); }},
      {"uninstall", [&] { return clearEnv(system); }},
  };
  for (const auto& r : runs) {
    auto before = now();
    // States are collected during the run alone, so what earlier runs went through is not compared
    // with this run's before and after.
    system.states.clear();
    system.recordStates = true;
    ASSERT_FALSE(r.run()) << r.name;
    system.recordStates = false;
    auto after = now();
    // With no recorded state the loops below would compare nothing and pass.
    ASSERT_FALSE(system.states.empty()) << r.name;
    // On the first install, for example, .profile may be missing in the early states and hold its
    // whole block in the later ones; a state with half the block equals neither text and is
    // printed with its step.
    for (size_t step = 0; step < system.states.size(); ++step) {
      for (const auto& path : files) {
        std::string seen = contents(system.states[step], path);
        EXPECT_TRUE(seen == before[path] || seen == after[path])
            << r.name << ", killed after step " << step << ": " << path << " holds\n"
            << seen;
      }
    }
    // The new files and the second names that a run makes on its way must be gone once it returns.
    for (const auto& [path, entry] : system.entries)
      EXPECT_EQ(path.find(".vorlhub-"), std::string::npos) << r.name << " left " << path;
  }
}

// Both runs read the whole plan before the first write, so one unreadable startup file leaves
// every entry with its bytes.
TEST_F(StoresInMemory, AStartupFileThatCannotBeReadFailsTheRunWhole) {
  // It may hold a key that would outlive the run; what cannot be read is
  // never written over either.
  system.env["SHELL"] = "/bin/zsh";
  // A block as an earlier install leaves it: an empty line, the marker, the two exports. With it
  // in all three files, both runs have something to take out of each.
  const std::string block =
      "\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='u'\nexport "
      "OPENAI_API_KEY='sk_vorl_old'\n";
  struct Run {
    std::string name;
    std::function<MaybeError()> run;
  } runs[] = {
      {"install", [&] { return applyEnv(system, kURL, kKey); }},
      {"uninstall", [&] { return clearEnv(system); }},
  };
  // Each file fails the install as well as the uninstall, because an install strips old blocks
  // from the startup files it does not itself write.
  for (const std::string unreadable : {"/home/u/.zshrc", "/home/u/.zshenv", "/home/u/.profile"}) {
    for (const auto& r : runs) {
      SetUp();
      for (const std::string file : {"/home/u/.zshrc", "/home/u/.zshenv", "/home/u/.profile"})
        system.file(file, "x=1\n" + block);
      system.failRead = {{unreadable, EACCES}};
      // Copied after the files are set up and before the run, so it holds the three blocks that
      // must survive a failed run.
      auto before = system.entries;
      system.log.clear();
      auto err = r.run();
      ASSERT_TRUE(err) << r.name << ", " << unreadable;
      EXPECT_EQ(err->message, "open " + unreadable + ": permission denied") << r.name;
      // Reading back through the entries from before also catches a file that was removed, which a
      // walk over the present entries would miss.
      for (const auto& [path, entry] : before)
        EXPECT_EQ(system.data(path), entry.data) << r.name << ", " << unreadable << ": " << path;
      EXPECT_TRUE(system.calls("run launchctl").empty()) << r.name;
    }
  }
}

// Four starting modes. 0644 and 0640 lose the bits of group and others and become 0600, a file at
// 0600 stays as it is, and config.toml stays at 0644 because it gets no more than a prefix of the
// key.
TEST_F(StoresInMemory, FilesThatTakeTheKeyLoseTheModesOfGroupAndOthers) {
  std::string profile = "/home/u/.profile";
  system.file(rc, "alias ll='ls -l'\n", 0644);
  system.file(profile, "PATH=$PATH:/opt/bin\n", 0600);
  system.file(envFile, "OPENAI_API_KEY=old\n", 0640);
  system.file(config, "model = \"o3\"\n", 0644);
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  EXPECT_EQ(system.entries[rc].mode, 0600u);
  EXPECT_EQ(system.entries[profile].mode, 0600u);
  EXPECT_EQ(system.entries[envFile].mode, 0600u);
  EXPECT_EQ(system.entries[config].mode, 0644u);
  // A file already private is not touched for its mode.
  EXPECT_EQ(system.calls("chmod /home/u/..profile"), std::vector<std::string>{});

  // The same key again, in a file someone made readable: the mode alone
  // changes, and that is written too.
  system.entries[rc].mode = 0664;
  // The log is cleared so that the count of renames below is that of the second install alone.
  system.log.clear();
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  EXPECT_EQ(system.entries[rc].mode, 0600u);
  // The bytes are the same as before, so a plan that looked at the text alone would leave the file
  // out. The rename shows that a mode to be narrowed counts as a change and goes through the same
  // replacement.
  EXPECT_EQ(system.calls("rename " + rc).size(), 1u);

  // Uninstall changes no mode.
  system.entries[rc].mode = 0644;
  ASSERT_FALSE(clearEnv(system));
  EXPECT_EQ(system.entries[rc].mode, 0644u);
}

// The new file beside .bashrc is refused its mode, then the file itself, which leaves no way to
// put the key there unread by others. That fails the run for a startup file, while the
// environment.d file in the second half is passed over.
TEST_F(StoresInMemory, AModeThatCannotBeTakenAwayFailsTheInstallWhole) {
  system.file(rc, "alias ll='ls -l'\n", 0644);
  // Neither the new file nor, in place, the file itself takes the mode.
  system.failMode = {{"/home/u/..bashrc.vorlhub-new", EPERM}, {rc, EPERM}};
  auto err = applyEnv(system, kURL, kKey);
  ASSERT_TRUE(err);
  // The message names the user's file though the new one beside it was tried first.
  EXPECT_EQ(err->message, "chmod " + rc + ": operation not permitted");
  EXPECT_EQ(system.data(rc), "alias ll='ls -l'\n");
  EXPECT_EQ(system.entries[rc].mode, 0644u);
  // config.toml stands before .bashrc in the plan, so its old bytes show that a failure further on
  // leaves nothing of the earlier stores behind.
  EXPECT_EQ(system.data(config), "model = \"o3\"\n");
  EXPECT_FALSE(system.has(envFile));
  EXPECT_TRUE(system.calls("run").empty());

  // The environment.d file is passed over when it cannot be written, and so
  // when its mode cannot be set: it keeps its old bytes, the run goes on.
  system.failMode = {{"/home/u/.config/environment.d/.vorl-codex-gateway.conf.vorlhub-new", EPERM},
                     {envFile, EPERM}};
  system.file(envFile, "OPENAI_API_KEY=old\n", 0640);
  // Success here rests on applyEnv passing over this one store; the next two checks show that it
  // kept its old bytes while .bashrc was still made private.
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  EXPECT_EQ(system.data(envFile), "OPENAI_API_KEY=old\n");
  EXPECT_EQ(system.entries[rc].mode, 0600u);
}

// The failure is placed after .bashrc in the order of the writes, so that a mode and an append
// already made have to be undone.
TEST_F(StoresInMemory, AFailedRunGivesBackEveryModeItChanged) {
  // In place (a file with another name), the mode goes first and comes back.
  system.file(rc, "alias ll='ls -l'\n", 0644);
  // A second name makes the run write the file in place, since a rename would leave the other name
  // on the old bytes. The mode is then changed on the user's own file and has to be given back by
  // hand, not by renaming the old file back.
  system.extraLinks[rc] = 1;
  // .profile is written after .bashrc: by the time this fails, .bashrc has its new mode and its
  // block.
  system.failWrite = {{"/home/u/.profile", ENOSPC}};
  auto err = applyEnv(system, kURL, kKey);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "write /home/u/.profile: no space left on device");
  EXPECT_EQ(system.data(rc), "alias ll='ls -l'\n");
  EXPECT_EQ(system.entries[rc].mode, 0644u);
  EXPECT_EQ(system.data(config), "model = \"o3\"\n");

  // A file whose mode cannot be taken away first takes no byte at all.
  system.failWrite.clear();
  system.failMode = {{rc, EPERM}};
  system.log.clear();
  err = applyEnv(system, kURL, kKey);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "chmod " + rc + ": operation not permitted");
  // In place the order must be mode first, bytes second. No append and no rewrite in the log shows
  // that the failed chmod ended the run before the key could reach a file that others may read.
  EXPECT_TRUE(system.calls("append").empty());
  EXPECT_TRUE(system.calls("rewrite " + rc).empty());
  EXPECT_EQ(system.data(rc), "alias ll='ls -l'\n");
}

// The write and the mode are separate: where the store's bytes cannot be replaced, the key that is
// in it already is at least closed to other users, and the run says so.
TEST_F(StoresInMemory, AKeyStoreIsMadePrivateEvenWhereItsBytesCannotBeWritten) {
  // A 0444 environment.d file with an old key: its bytes cannot be written,
  // its mode can.
  system.folder("/home/u/.config/environment.d");
  system.file(envFile, "OPENAI_API_KEY=sk_vorl_old\n", 0444);
  system.failWrite = {{envFile, EACCES}};
  testing::internal::CaptureStdout();
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(system.data(envFile), "OPENAI_API_KEY=sk_vorl_old\n");
  // Only the bits of group and others are taken away, none are added: 0444 becomes 0400 and not
  // 0600. The line printed next gives that resulting mode.
  EXPECT_EQ(system.entries[envFile].mode, 0400u);
  EXPECT_NE(out.find("Made " + envFile + " private (mode 0400): it holds the tenant key\n"),
            std::string::npos)
      << out;
}

// The plan is made from bytes read earlier, so a save in between would be lost if the run renamed
// its own text over it. The file is looked at again before it is replaced, and a difference fails
// the whole run.
TEST_F(StoresInMemory, AFileChangedSinceItWasReadIsNeverWrittenOver) {
  // An editor saves the file between the run's read and its write: the run
  // fails whole and the save stays, for a store whose failure is otherwise
  // passed over too.
  struct Case {
    // "saved" is the path the editor writes. The cases take a required store, one that is
    // otherwise passed over, and config.toml in an uninstall, which also passes over a file it
    // cannot read.
    std::string name, saved;
    std::function<MaybeError()> run;
  } cases[] = {
      {"install, the startup file", rc, [&] { return applyEnv(system, kURL, kKey); }},
      {"install, the environment.d file", envFile, [&] { return applyEnv(system, kURL, kKey); }},
      {"uninstall, config.toml", config, [&] { return clearEnv(system); }},
  };
  for (const auto& c : cases) {
    SetUp();
    system.folder("/home/u/.config/environment.d");
    system.file(envFile, "OPENAI_API_KEY=sk_vorl_old\n", 0600);
    // A first install with another key, so that the second install has a key to change in each
    // store and the uninstall has a block to take out.
    ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_first"));
    auto before = system.entries;
    system.log.clear();
    // The name of the new file beside a store is a dot, the store's own name and an ending:
    // /home/u/.bashrc gives /home/u/..bashrc.vorlhub-new, with two dots.
    std::string side =
        dirName(c.saved) + "/." + c.saved.substr(c.saved.rfind('/') + 1) + ".vorlhub-new";
    // The hook gets the path of each file as it is written. Acting on the new file's path places
    // the editor's save after the run has read the store and before it renames over it.
    system.meanwhile = [&](const std::string& written) {
      if (written == side) system.file(c.saved, "saved by the editor\n", 0600);
    };
    auto err = c.run();
    // The hook refers to this round's side and c, and must not be called by the install at the top
    // of the next round.
    system.meanwhile = nullptr;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message, c.saved + " changed while the installer ran; run it again") << c.name;
    EXPECT_EQ(system.data(c.saved), "saved by the editor\n") << c.name;
    // The stores other than the saved one must be back at what the first install left, those
    // written before the change was noticed included.
    for (const auto& [path, entry] : before) {
      if (path != c.saved) EXPECT_EQ(system.data(path), entry.data) << c.name << ": " << path;
    }
    for (const auto& [path, entry] : system.entries)
      EXPECT_EQ(path.find(".vorlhub-"), std::string::npos) << c.name << " left " << path;
    EXPECT_TRUE(system.calls("run launchctl").empty()) << c.name;
  }
}

// With root's rights a link that another user put in place could lead the write to any file. The
// run stops at such a link at a startup file's path, before it has created a single file.
TEST_F(StoresInMemory, RootFollowsNoLinkThatAnotherUserPlanted) {
  system.root = true;
  // Root acts for nobody in a home of its own.
  for (auto& [path, entry] : system.entries) entry.owner = {0, 0};
  system.plantedLinks = {rc};
  auto before = system.entries;
  auto err = applyEnv(system, kURL, kKey);
  ASSERT_TRUE(err);
  // The refusal names the link itself, not the place it leads to.
  EXPECT_EQ(err->message, rc + ": a link in a folder that others may write; write to another path");
  for (const auto& [path, entry] : before) EXPECT_EQ(system.data(path), entry.data) << path;
  // config.toml would be the first file written, so an empty list shows that the links are looked
  // at for the whole plan before any store is touched.
  EXPECT_TRUE(system.calls("write-new").empty());
}

// An uninstall passes over a config.toml it cannot read, but the check for planted links must not
// be passed over with it. The second round makes the same file unreadable too and expects the same
// refusal.
TEST_F(StoresInMemory, RootsUninstallFollowsNoPlantedConfigTomlEvenOneItCannotRead) {
  system.root = true;
  // Root acts for nobody in a home of its own.
  system.user = {0, 0};
  for (auto& [path, entry] : system.entries) entry.owner = {0, 0};
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  system.plantedLinks = {config};
  // Zero stands for no read failure: the link alone in the first round, the link and an I/O error
  // in the second.
  for (int failure : {0, EIO}) {
    if (failure != 0) system.failRead[config] = failure;
    auto before = system.entries;
    auto err = clearEnv(system);
    ASSERT_TRUE(err) << failure;
    // The link's message must win in both rounds; with the read error passed over, the second
    // would otherwise end in success.
    EXPECT_EQ(err->message,
              config + ": a link in a folder that others may write; write to another path");
    for (const auto& [path, entry] : before)
      EXPECT_EQ(system.data(path), entry.data) << failure << ": " << path;
  }
}

// startPlanning clears away side files as soon as it has the lock and the paths, before the plan
// is worked out. A refusal that comes later therefore cannot keep the leftover key on the disk.
TEST_F(StoresInMemory, WhatAKilledRunLeftGoesBeforeTheRunPlans) {
  // A side file that holds a key does not outlive the next run, even when
  // that run then fails, or has nothing to write.
  const std::string side = "/home/u/..bashrc.vorlhub-new";
  // "fails" is both what the run is expected to do and the switch that gives the install a
  // config.toml it has to refuse.
  struct Run {
    std::string name;
    std::function<MaybeError()> run;
    bool fails;
  } runs[] = {
      {"an install the guard refuses", [&] { return applyEnv(system, kURL, kKey); }, true},
      {"an uninstall with nothing to do", [&] { return clearEnv(system); }, false},
  };
  for (const auto& r : runs) {
    SetUp();
    system.file(side, "export OPENAI_API_KEY='sk_vorl_killed'\n", 0644);
    // With this table of the user's in it, config.toml would not be valid TOML after the edit, so
    // the install stops while it is still planning.
    if (r.fails) system.file(config, "[model_providers]\nmine = { name = \"mine\" }\n");
    EXPECT_EQ(r.run().has_value(), r.fails) << r.name;
    EXPECT_FALSE(system.has(side)) << r.name;
  }
}

// Follows the key file through its life: taken over from a readable one, replaced by a new key,
// kept whole when its removal fails, removed, and not missed when it is gone.
TEST_F(StoresInMemory, TheKeyFileHoldsTheKeyPrivatelyAndGoesWithTheUninstall) {
  const std::string keyFile = "/home/u/.codex/vorl-gateway.key";
  // One an earlier hand left readable: private before the new key reaches it,
  // and its Made line the first, as it is written first of the key's files.
  system.file(keyFile, "sk_vorl_old\n", 0644);
  system.file(rc, "alias ll='ls -l'\n", 0644);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(system.data(keyFile), kKey + "\n");
  EXPECT_EQ(system.entries[keyFile].mode, 0600u);
  // Everything printed before the first exports line, so it also shows that no other line comes
  // between these two.
  EXPECT_EQ(out.substr(0, out.find("Wrote gateway exports")),
            "Wrote openai_base_url to " + config + "\nWrote the tenant key to " + keyFile + "\n");
  // The two Made lines stand next to each other in the order of the writes: the key file before
  // .bashrc.
  EXPECT_NE(out.find("Made " + keyFile + " private (mode 0600): it holds the tenant key\nMade " +
                     rc + " private"),
            std::string::npos)
      << out;

  // A new key replaces the old one whole.
  ASSERT_FALSE(applyEnv(system, kURL, "sk_vorl_rotated"));
  EXPECT_EQ(system.data(keyFile), "sk_vorl_rotated\n");

  // A key file that cannot be removed fails the uninstall whole: it holds
  // the key.
  auto before = system.entries;
  // The key file is removed by a rename to its .vorlhub-old name, so a failure at that name is
  // what makes the removal fail. The error still speaks of removing the key file.
  system.failWrite = {{"/home/u/.codex/.vorl-gateway.key.vorlhub-old", EACCES}};
  auto err = clearEnv(system);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "remove " + keyFile + ": permission denied");
  for (const auto& [path, entry] : before) EXPECT_EQ(system.data(path), entry.data) << path;
  system.failWrite.clear();
  ASSERT_FALSE(clearEnv(system));
  EXPECT_FALSE(system.has(keyFile));
  // And one that is not there is no failure.
  EXPECT_FALSE(clearEnv(system));
}

// The Notes of a shell that exports another CODEX_HOME come from the
// plan's own texts, numbered as each file stands after the run (the block
// before .bashrc's first line, an earlier block out of .zshenv), in a dry
// run too; and no run reads a file twice.
TEST_F(StoresInMemory, EachFileIsReadOnceAndTheNotesNumberTheLinesAsTheRunLeavesThem) {
  system.file(rc, "export CODEX_HOME=/elsewhere\nalias ll='ls -l'\n", 0600);
  system.file("/home/u/.zshenv",
              "\n# vorlhub Codex gateway\nexport OPENAI_BASE_URL='https://old.example.test/v1'\n"
              "export OPENAI_API_KEY='sk_vorl_old'\nexport CODEX_HOME=/zsh\n",
              0600);
  // One Note as the run prints it. The folder appears three times: as the value set, as the place
  // that shell's Codex reads, and as the value to run the installer with.
  auto note = [](const std::string& file, int line, const std::string& folder) {
    return "Note: /home/u/" + file + ": line " + std::to_string(line) + " sets CODEX_HOME to " +
           folder + ": Codex started from that shell reads " + folder +
           "/config.toml; run the installer again with CODEX_HOME=" + folder + "\n";
  };
  struct Run {
    std::string name;
    std::function<MaybeError()> run;
    std::string notes;  // what the run says of CODEX_HOME
  } runs[] = {
      {"a dry run", [&] { return applyEnv(system, kURL, kKey, DryRun::yes); },
       note(".zshenv", 1, "/zsh") + note(".bashrc", 5, "/elsewhere")},
      {"an install", [&] { return applyEnv(system, kURL, kKey); },
       note(".zshenv", 1, "/zsh") + note(".bashrc", 5, "/elsewhere")},
      {"a reinstall", [&] { return applyEnv(system, kURL, "sk_vorl_rotated"); },
       note(".zshenv", 1, "/zsh") + note(".bashrc", 5, "/elsewhere")},
      {"-verify",
       [&] {
         // -verify is meant to fail here, because a shell exports another CODEX_HOME, so status 1
         // is turned into no error and any other status into one. The gateway is not asked.
         return verifyRun(system, AskGateway::no).status == 1 ? std::nullopt
                                                              : MaybeError(Error("passed"));
       },
       ""},
      {"-codex-only", [&] { return applyEnv(system, kURL, kKey, DryRun::no, CodexOnly::yes); },
       note(".zshenv", 1, "/zsh") + note(".bashrc", 1, "/elsewhere")},
      {"an uninstall's dry run", [&] { return clearEnv(system, DryRun::yes); }, ""},
      {"an uninstall", [&] { return clearEnv(system); }, ""},
  };
  // The count of reads and the captured output start afresh for each run; the files carry over.
  for (const auto& r : runs) {
    system.reads.clear();
    testing::internal::CaptureStdout();
    auto err = r.run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << r.name << ": " << err->message;
    // A second read could see other bytes than the plan was made from. The Notes therefore have to
    // be drawn from the texts the plan already holds, which textAfter gives them.
    for (const auto& [path, times] : system.reads) EXPECT_EQ(times, 1u) << r.name << ": " << path;
    std::string said;
    // Picks out the Notes on the two startup files by their first twenty characters: six for
    // "Note: ", eight for the home and its slash, six of the name. Other lines that a run prints
    // stay out of the comparison.
    for (size_t at = out.find("Note: "); at != std::string::npos; at = out.find("Note: ", at + 1))
      if (out.compare(at, 20, "Note: /home/u/.zshen") == 0 ||
          out.compare(at, 20, "Note: /home/u/.bashr") == 0)
        said += out.substr(at, out.find('\n', at) + 1 - at);
    EXPECT_EQ(said, r.notes) << r.name << "\n" << out;
  }
}

// A rename would give config.toml a new file and leave the other name on the old one. The list
// holds this one path, so the stores with a single name are still replaced by a rename.
TEST_F(StoresInMemory, AFileWithMoreNamesIsWrittenInPlace) {
  system.extraLinks[config] = 1;
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  EXPECT_EQ(system.calls("rewrite"), std::vector<std::string>{"rewrite " + config});
}

// Once every write has succeeded there is nothing to undo, so a second name that will not go
// cannot roll the run back. It is tried again, and if it still holds the key the finished run
// returns an error that tells the user which file to remove.
TEST_F(StoresInMemory, NoRunSaysItIsDoneWhileASecondNameStillHoldsAKey) {
  // The old files' second names must go once the run has succeeded: each
  // that still holds a tenant key, after a second try, fails the run with
  // its line; one that holds none waits for the next run.
  const std::string keyAside = "/home/u/.codex/.vorl-gateway.key.vorlhub-old";
  const std::string rcAside = "/home/u/..bashrc.vorlhub-old";
  const std::string configAside = "/home/u/.codex/.config.toml.vorlhub-old";
  // The line for one leftover file. Where there are several, the message joins them with a line
  // end and "error: ", since the caller's own prefix stands just before the first.
  auto still = [](const std::string& path) {
    return path +
           " still holds the tenant key and could not be removed (input/output error); "
           "remove it by hand";
  };
  struct Case {
    std::string name;
    // The run gets the fake as an argument because some cases change its files just before they
    // start, after the loop's own install.
    std::function<MaybeError(FakeSystem&)> run;
    // An errno alone fails each removal of that path. With a count after it, as in {EIO, 1}, the
    // first try fails and the second goes through, so that case ends with no error and nothing
    // left.
    std::map<std::string, FakeSystem::Failing> failRemove;
    std::string error;              // empty: the run succeeds
    std::vector<std::string> left;  // second names still there after it
  } cases[] = {
      {"an uninstall, every removal failing",
       [](FakeSystem& s) { return clearEnv(s); },
       {{keyAside, {EIO}}, {rcAside, {EIO}}, {"/home/u/..profile.vorlhub-old", {EIO}}},
       still(keyAside) + "\nerror: " + still(rcAside) +
           "\nerror: " + still("/home/u/..profile.vorlhub-old"),
       {keyAside, rcAside, "/home/u/..profile.vorlhub-old"}},
      {"an uninstall, a removal failing once",
       [](FakeSystem& s) { return clearEnv(s); },
       {{keyAside, {EIO, 1}}},
       "",
       {}},
      {"an uninstall after a killed run whose side file cannot be removed",
       [](FakeSystem& s) {
         s.file("/home/u/..bashrc.vorlhub-new", "export OPENAI_API_KEY='sk_vorl_killed'\n", 0600);
         return clearEnv(s);
       },
       {{"/home/u/..bashrc.vorlhub-new", {EIO}}},
       still("/home/u/..bashrc.vorlhub-new"),
       {"/home/u/..bashrc.vorlhub-new"}},
      {"an install: the old key in the old .bashrc",
       [](FakeSystem& s) { return applyEnv(s, kURL, "sk_vorl_new_key"); },
       {{rcAside, {EIO}}},
       still(rcAside),
       {rcAside}},
      {"an install: config.toml's old bytes hold no key",
       [](FakeSystem& s) {
         // Replaces the installed config.toml by one without a block or a key prefix. The second
         // name then holds no tenant key, and leaving it for the next run is no failure.
         s.file("/home/u/.codex/config.toml", "model = \"o4\"\n");
         return applyEnv(s, kURL, kKey);
       },
       {{configAside, {EIO}}},
       "",
       {configAside}},
  };
  for (const auto& c : cases) {
    SetUp();
    system.file(config, "model = \"o3\"\n");
    system.file(rc, "alias ll='ls -l'\n");
    // Each case starts from a full install, so that the old bytes the run sets aside hold a key.
    ASSERT_FALSE(applyEnv(system, kURL, kKey)) << c.name;
    system.log.clear();
    system.failRemove = c.failRemove;
    auto err = c.run(system);
    EXPECT_EQ(err ? err->message : "", c.error) << c.name;
    // The run is done all the same, launchctl included, nothing undone.
    EXPECT_EQ(system.calls("run launchctl").size(), 2u) << c.name;
    // Collected from the entries themselves and sorted on both sides, so the cases may list their
    // leftovers in the order of the messages.
    std::vector<std::string> left;
    for (const auto& [path, entry] : system.entries)
      if (path.find(".vorlhub-") != std::string::npos) left.push_back(path);
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = c.left;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want) << c.name;
    // Each failed removal was tried once more.
    for (const auto& [path, failing] : c.failRemove)
      EXPECT_GE(system.calls("remove " + path).size(), 2u) << c.name << ": " << path;
    // The next run removes what is left before it plans.
    system.failRemove.clear();
    // The removals work again here. This run finds the leftovers beside the stores and takes them
    // out while it is starting to plan.
    EXPECT_FALSE(clearEnv(system)) << c.name;
    for (const auto& [path, entry] : system.entries)
      EXPECT_EQ(path.find(".vorlhub-"), std::string::npos) << c.name << " left " << path;
  }
}

// The fish file and the environment.d file are passed over where they
// cannot be removed, but one that still holds the key is a copy of it that
// a fish shell or the next login takes: the run fails once it is done.
TEST_F(StoresInMemory, NoRunSaysItIsDoneWhileTheFishOrEnvironmentFileStillHoldsAKey) {
  // The fish file is a whole file of the installer's own, so it is removed and not edited, like
  // the environment.d file.
  const std::string fish = "/home/u/.config/fish/conf.d/vorl-codex-gateway.fish";
  struct Case {
    std::string name;
    std::function<MaybeError(FakeSystem&)> run;
    // The one path whose removal fails in the case; the error is expected to name it.
    std::string failing;
  } cases[] = {
      {"an uninstall", [](FakeSystem& s) { return clearEnv(s); }, envFile},
      {"-codex-only",
       [](FakeSystem& s) { return applyEnv(s, kURL, kKey, DryRun::no, CodexOnly::yes); }, fish},
      {"an install once SHELL is bash",
       [](FakeSystem& s) {
         s.env["SHELL"] = "/bin/bash";
         return applyEnv(s, kURL, "sk_vorl_new_key");
       },
       fish},
  };
  for (const auto& c : cases) {
    SetUp();
    // The first install runs for a fish user and so writes the fish file. The last case then
    // changes SHELL to bash, which turns that file into one that has to go.
    system.env["SHELL"] = "/usr/bin/fish";
    ASSERT_FALSE(applyEnv(system, kURL, kKey)) << c.name;
    // Without the file the cases on it would find nothing to remove and prove nothing.
    ASSERT_TRUE(system.has(fish)) << c.name;
    system.log.clear();
    // Assigned after the first install, and without a count, so both the first removal and the
    // second try fail.
    system.failRemove = {{c.failing, {EACCES}}};
    auto err = c.run(system);
    // The errno's own words stand in the message: EACCES gives "permission denied", as EIO gives
    // "input/output error" in the test before.
    EXPECT_EQ(err ? err->message : "", c.failing +
                                           " still holds the tenant key and could not be "
                                           "removed (permission denied); remove it by hand")
        << c.name;
    // Done all the same, nothing undone.
    EXPECT_TRUE(system.has(c.failing)) << c.name;
    // keysLeftBehind is the last thing a run calls, after launchctl. The error tells of a run that
    // is complete but for this file.
    EXPECT_EQ(system.calls("run launchctl").size(), 2u) << c.name;
    // SetUp leaves this map alone, and the next case's first install must run without the failure.
    system.failRemove.clear();
  }
  // Removed, or never there: no word of it.
  SetUp();
  // The last case left the fish file in place. This install, as bash and with no failure set,
  // removes it, so the uninstall below meets a failure set for a path where there is no file.
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  system.failRemove = {{fish, {EACCES}}};
  EXPECT_FALSE(clearEnv(system));
}

// Three ways an uninstall can meet trouble, with three outcomes: no home ends it before the lock,
// an unreadable startup file ends it before a write, and an unreadable config.toml is passed over
// while the other stores are cleared.
TEST_F(StoresInMemory, UninstallIsAllOrNothingToo) {
  ASSERT_FALSE(applyEnv(system, kURL, kKey));
  std::string installedConfig = system.data(config);
  std::string installedRC = system.data(rc);

  // Without a home folder nothing is read or written, not even config.toml
  // in CODEX_HOME, and launchctl does not run.
  system.env["CODEX_HOME"] = "/home/u/.codex";
  system.env["HOME"] = "";
  system.log.clear();
  // With no home the run ends ahead of the lock, although CODEX_HOME alone would be enough to find
  // config.toml.
  EXPECT_EQ(clearEnv(system)->message, "$HOME is not defined");
  // The two variables of the installer's own process are cleared before the home is looked up, so
  // these lines are there even though the run fails. No lock, no write and no launchctl follow
  // them.
  EXPECT_EQ(system.log,
            (std::vector<std::string>{"unsetenv OPENAI_BASE_URL", "unsetenv OPENAI_API_KEY"}));
  system.env["HOME"] = "/home/u";

  // A startup file that cannot be read stops it before anything is written.
  system.failRead = {{rc, EACCES}};
  // config.toml is planned before the startup files, but planned is not written: its block is
  // still in it when this error ends the run.
  EXPECT_EQ(clearEnv(system)->message, "open " + rc + ": permission denied");
  EXPECT_EQ(system.data(config), installedConfig);
  EXPECT_TRUE(system.has("/home/u/.config/environment.d/vorl-codex-gateway.conf"));

  // A config.toml that cannot be read is passed over.
  system.failRead = {{config, EACCES}};
  // Assigning the map also makes .bashrc readable again, so config.toml is the one file in the
  // way.
  system.log.clear();
  EXPECT_FALSE(clearEnv(system));
  EXPECT_EQ(system.data(rc), "alias ll='ls -l'\n");
  EXPECT_FALSE(system.has(envFile));
  EXPECT_EQ(system.calls("run launchctl").size(), 2u);
  EXPECT_NE(installedRC, system.data(rc));
}

// The edited text is parsed before anything is written, and a text that TOML would refuse ends the
// run. This holds for the install, where the user's table is in the way, and for the uninstall,
// where taking out the block would cut a value in two.
TEST_F(StoresInMemory, ACheckThatRefusesStopsTheRunBeforeAnyWrite) {
  system.file(config, "[model_providers]\nmine = { name = \"mine\" }\n");
  auto err = applyEnv(system, kURL, kKey);
  ASSERT_TRUE(err);
  // rfind with position 0 asks whether the message begins this way; the parser's own reason after
  // the bracket is left open.
  EXPECT_EQ(err->message.rfind(config + ": would no longer be valid TOML (", 0), 0u)
      << err->message;
  EXPECT_TRUE(system.calls("rewrite").empty());
  EXPECT_TRUE(system.calls("run").empty());

  // Uninstall passes over a config.toml it cannot read, never one it would
  // break: here a value of the user's moved into the block loses its first
  // line with the block.
  system.file(config,
              "a = 1\n# >>> vorlhub Codex gateway >>>\nmodel_provider = [\n  \"x\",\n]\n"
              "# <<< vorlhub Codex gateway <<<\n");
  // The list of writes checked below must not contain anything the refused install did.
  system.log.clear();
  err = clearEnv(system);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind(config + ": would no longer be valid TOML (line 4: ", 0), 0u)
      << err->message;
  EXPECT_TRUE(system.calls("write").empty());
  EXPECT_TRUE(system.calls("run").empty());
}

// The settings are filled in one at a time: what Codex's own files and the environment give
// stands, and the startup file is read for whatever of the two is still empty. The URL and the key
// may therefore come from different stores.
TEST(ReadEnv, TheKeyCodexSendsBeforeTheStartupFilesWhateverShellReadsThem) {
  const std::string keyFile = "/home/u/.codex/vorl-gateway.key";
  // Its URL and key differ from those in the other stores, so the value a case gets back tells
  // which store it came from.
  const std::string zshrc =
      "export OPENAI_BASE_URL='https://rc.example.test/v1'\n"
      "export OPENAI_API_KEY='sk_vorl_rc'\n";
  // An absent value means that the store is not there at all, which is not the same as an empty
  // one: the key file whose first line is empty exists and is read, and still sends the reader on
  // to the startup file.
  struct Case {
    std::string name;
    std::optional<std::string> envKey, keyFileText, configURL;
    std::string url, key;
    bool fromEnvironment;
  } cases[] = {
      {"the environment first", "sk_vorl_env", "sk_vorl_file\n", kURL, kURL, "sk_vorl_env", true},
      {"then the key file's first line, trimmed", std::nullopt, " sk_vorl_file \nold\n", kURL, kURL,
       "sk_vorl_file", false},
      {"a key file's key that is no tenant key is still what Codex sends", std::nullopt,
       "sk-other\n", kURL, kURL, "sk-other", false},
      {"an empty key file: the startup file", std::nullopt, "\nsk_vorl_second\n", kURL, kURL,
       "sk_vorl_rc", false},
      {"no key file: the startup file", std::nullopt, std::nullopt, kURL, kURL, "sk_vorl_rc",
       false},
      {"the startup file's URL where config.toml has none", std::nullopt, "sk_vorl_file\n",
       std::nullopt, "https://rc.example.test/v1", "sk_vorl_file", false},
  };
  // A fresh machine for each case, so no store is left over from the one before.
  for (const auto& c : cases) {
    FakeSystem system;
    system.env = {{"HOME", "/home/u"}, {"SHELL", "/usr/bin/zsh"}};
    if (c.envKey) system.env["OPENAI_API_KEY"] = *c.envKey;
    system.folder("/home/u/.codex");
    system.file("/home/u/.zshrc", zshrc);
    if (c.configURL)
      system.file("/home/u/.codex/config.toml", "openai_base_url = \"" + *c.configURL + "\"\n");
    if (c.keyFileText) system.file(keyFile, *c.keyFileText, 0600);
    // In the last case config.toml is missing: the key file gives the key, the URL is still empty,
    // .zshrc is read, and its URL is taken while its key is not, because one is already set.
    Settings settings = readEnv(system);
    EXPECT_EQ(settings.baseURL, c.url) << c.name;
    EXPECT_EQ(settings.key, c.key) << c.name;
    EXPECT_EQ(settings.keyFromEnvironment, c.fromEnvironment) << c.name;
  }
}

namespace {

// The fixture for runs of the built installer as a process of its own, in a home below a scratch
// folder. A test writes files, runs the installer with chosen arguments and environment, then
// looks at exit status, output, files and the logged launchctl calls.
class Stores : public ::testing::Test {
protected:
  // Must stay the first member: the paths after it are worked out from it, and from home, as they
  // are initialized in this order.
  Scratch scratch;
  std::string home = scratch.path("home");
  std::string log = scratch.path("log");
  std::string config = home + "/.codex/config.toml";
  std::string rc = home + "/.bashrc";
  std::string envFile = home + "/.config/environment.d/vorl-codex-gateway.conf";

  // Only the home and the log folder are made. A test that needs .codex or .config before the run
  // makes them itself, which matters for the environment.d file where the machine has no
  // /etc/environment.
  void SetUp() override {
    ::mkdir(home.c_str(), 0755);
    ::mkdir(log.c_str(), 0777);
  }

  // The environment is built anew from the home and the log, not inherited, and the entries in
  // extra go in last, so a test can replace HOME, PATH or SHELL as well as add to them.
  RunOptions options(std::vector<std::string> args, const Env& extra = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = installerEnv(home, log);
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  // The options of a full install. Tests change the result before they run it: more arguments, a
  // time limit, a file size limit or a user without root's rights.
  RunOptions installOptions(const Env& extra = {}, const std::string& key = kKey) {
    return options({"-silent", "-api-key", key, "-gateway", kURL}, extra);
  }
  RunResult install(const Env& extra = {}) { return runInstaller(installOptions(extra)); }
  RunResult uninstall(const Env& extra = {}) {
    return runInstaller(options({"-silent", "-uninstall"}, extra));
  }
};

}  // namespace

// The whole argument lists are compared, in order, so the URL and the key have to arrive as one
// argument each, not put together for a shell.
TEST_F(Stores, InstallAndUninstallRunLaunchctlWithExactArguments) {
  ASSERT_EQ(install().status, 0);
  ASSERT_EQ(uninstall().status, 0);
  std::vector<std::vector<std::string>> want = {
      {"launchctl", "setenv", "OPENAI_BASE_URL", kURL},
      {"launchctl", "setenv", "OPENAI_API_KEY", kKey},
      {"launchctl", "unsetenv", "OPENAI_BASE_URL"},
      {"launchctl", "unsetenv", "OPENAI_API_KEY"},
  };
  EXPECT_EQ(loggedCalls(log), want);
}

// A program inherits the ignored signals of the one that starts it. The installer ignores some for
// its own sake and has to give those back before it starts launchctl, and yet keep the ones its
// own caller ignored.
TEST_F(Stores, ProgramsStartWithTheSignalsTheInstallerWasStartedWith) {
  // Under nohup (SIGHUP ignored) launchctl must not die of a hang-up; what
  // the installer ignores for itself (SIGPIPE, SIGXFSZ) is not passed on.
  if (!exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
  std::string bin = scratch.path("bin");
  std::string seen = scratch.path("ignored");
  // This launchctl writes down its own mask of ignored signals. $$ is the process of the script's
  // shell, which is the one the installer started.
  writeText(bin + "/launchctl", "#!/bin/sh\ngrep SigIgn /proc/$$/status >>'" + seen + "'\n", 0755);
  // Runs an install behind a shell that has first executed "trap", and returns the mask that
  // launchctl saw.
  auto ignored = [&](const std::string& trap) {
    // The script appends, so without this the second call would read the first call's line.
    std::filesystem::remove(seen);
    RunOptions o = installOptions({{"PATH", bin + ":/usr/bin:/bin"}});
    // The shell sets its traps and then becomes the installer; a signal ignored with an empty trap
    // stays ignored across exec. "$0" is the installer's path and "$@" its arguments, from their
    // places after the command.
    std::string command = trap + " exec \"$0\" \"$@\"";
    o.args.insert(o.args.begin(), {"-c", command, kInstaller});
    EXPECT_EQ(run("/bin/sh", o).status, 0);
    std::string line = readText(seen);
    // The line is a name, a colon, a tab and sixteen hex digits. The seventeen characters after
    // the colon are the tab, which stoull skips, and the digits. Of the two launchctl runs this
    // reads the first.
    return std::stoull(line.substr(line.find(':') + 1, 17), nullptr, 16);
  };
  // In the kernel's mask signal n is bit n - 1: SIGHUP is 1 and gives 0x1, SIGINT is 2 and gives
  // 0x2.
  auto bit = [](int signal) { return 1ull << (signal - 1); };
  unsigned long long underNohup = ignored("trap '' HUP INT;");
  EXPECT_NE(underNohup & bit(SIGHUP), 0u);
  EXPECT_NE(underNohup & bit(SIGINT), 0u);
  EXPECT_EQ(underNohup & (bit(SIGPIPE) | bit(SIGXFSZ)), 0u);
  unsigned long long plain = ignored("");
  // The installer started with nothing ignored: launchctl has to see none of the four, neither the
  // pair ignored by the installer nor the pair from the call before.
  EXPECT_EQ(plain & (bit(SIGHUP) | bit(SIGINT) | bit(SIGPIPE) | bit(SIGXFSZ)), 0u);
}

TEST_F(Stores, WithoutLaunchctlInstallAndUninstallStillSucceed) {
  // A PATH without the folder that holds the logging launchctl.
  Env noStandIns{{"PATH", "/usr/bin:/bin"}};
  auto r = install(noStandIns);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = uninstall(noStandIns);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Starting a program through PATH could be left to fail in the child. Here strace shows that this
// does not happen: a program that is not found is not even tried.
TEST_F(Stores, AProgramThatPathDoesNotLeadToIsNeverStarted) {
  if (!exists("/usr/bin/strace")) GTEST_SKIP() << "no strace (scripts/bootstrap installs it)";
  // No launchctl anywhere, and nothing of the user's for a shell to check:
  // the installer is the one program that runs.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-silent", "-api-key", kKey, "-gateway", kURL}, {"-silent", "-uninstall"}}) {
    std::string trace = scratch.path("trace");
    RunOptions o;
    // -f follows child processes, so an exec in a forked child would be in the trace as well.
    o.args = {"-f", "-qq", "-e", "trace=process", "-o", trace, kInstaller};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = installerEnv(home);
    o.env["PATH"] = "/usr/bin:/bin";
    // The sanitizer build's leak check cannot run under ptrace.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    auto r = run("/usr/bin/strace", o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = readText(trace);
    size_t started = 0;
    // The trace includes strace's start of the installer itself, which is the one execve that is
    // expected.
    for (size_t at = 0; (at = text.find("execve(", at)) != std::string::npos; ++at) ++started;
    EXPECT_EQ(started, 1u) << args[1] << "\n" << text;
    EXPECT_EQ(text.find("launchctl"), std::string::npos) << text;
  }
}

// Also pins what the two runs leave alone: the folders made for the environment.d file stay after
// the uninstall, and so does the mode that .bashrc was given.
TEST_F(Stores, UninstallRemovesEverythingInstallWrote) {
  writeText(rc, "alias ll='ls -l'\n", 0644);
  writeText(config, "model = \"o3\"\n", 0644);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readText(envFile), "OPENAI_BASE_URL=" + kURL + "\nOPENAI_API_KEY=" + kKey + "\n");
  EXPECT_EQ(fileMode(envFile), 0600u);
  EXPECT_EQ(fileMode(home + "/.config"), 0755u);
  EXPECT_EQ(fileMode(home + "/.config/environment.d"), 0755u);

  // The startup file took the key: its own user alone may read it, and
  // uninstall changes no mode. config.toml holds no key and keeps its mode.
  EXPECT_EQ(fileMode(rc), 0600u);
  EXPECT_EQ(fileMode(config), 0644u);

  ASSERT_EQ(uninstall().status, 0);
  EXPECT_FALSE(exists(envFile));
  EXPECT_TRUE(exists(home + "/.config/environment.d"));
  EXPECT_EQ(readText(config), "model = \"o3\"\n");
  EXPECT_EQ(readText(rc), "alias ll='ls -l'\n");
  EXPECT_EQ(fileMode(rc), 0600u);
  EXPECT_EQ(fileMode(config), 0644u);
}

// An install turns the user's own settings into comments and the uninstall turns them back. The
// file must come back byte for byte, unless a line has since moved to where giving it back would
// change what it means.
TEST_F(Stores, UninstallGivesBackTheUsersOwnSettingsAndSaysWhatItCannot) {
  const std::string mine =
      "model_provider = \"azure\"\nopenai_base_url = \"https://proxy.example.test/v1\"\n"
      "[model_providers.azure]\nname = \"Azure\"\n";
  writeText(config, mine, 0600);
  ASSERT_EQ(install().status, 0);
  EXPECT_NE(readText(config).find("# vorlhub Codex gateway disabled: model_provider = \"azure\""),
            std::string::npos);
  auto r = uninstall();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(readText(config), mine);

  // The user's own model_provider of ours comes back: it is theirs.
  writeText(config, "model_provider = \"vorl-gateway\"\n", 0600);
  ASSERT_EQ(install().status, 0);
  r = uninstall();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(readText(config), "model_provider = \"vorl-gateway\"\n");

  // Moved after a table header, a disabled line would set a key of that
  // table: it stays, named by its line in the file as the uninstall leaves it.
  writeText(config, mine, 0600);
  ASSERT_EQ(install().status, 0);
  std::string installed = readText(config);
  size_t at = installed.find("# vorlhub Codex gateway disabled: model_provider");
  ASSERT_NE(at, std::string::npos);
  writeText(config, installed.substr(0, at) + "[tui]\n" + installed.substr(at), 0600);
  r = uninstall();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, config + ": line 2 left disabled: giving it back would break the file\n" +
                       config + ": line 3 left disabled: giving it back would break the file\n" +
                       "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(readText(config),
            "[tui]\n# vorlhub Codex gateway disabled: model_provider = "
            "\"azure\"\n# vorlhub Codex gateway disabled: openai_base_url = "
            "\"https://proxy.example.test/v1\"\n[model_providers.azure]\n"
            "name = \"Azure\"\n");
}

// The provider here has the name an install uses, but there are no markers around it, so it counts
// as the user's. The block in .bashrc and the environment.d file are still taken out, as each
// store is judged for itself.
TEST_F(Stores, UninstallNeverRefusesAFileWithoutOurBlock) {
  const std::string mine =
      "model_provider = \"vorl-gateway\"\n[model_providers.vorl-gateway]\n"
      "name = \"mine\"\nbase_url = \"https://mine.example.test/v1\"\n";
  writeText(config, mine, 0600);
  writeText(rc, "alias ll='ls -l'\n" + std::string("\n# vorlhub Codex gateway\n") +
                    "export OPENAI_BASE_URL='" + kURL + "'\nexport OPENAI_API_KEY='" + kKey +
                    "'\n");
  writeText(envFile, "OPENAI_API_KEY=" + kKey + "\n", 0600);
  auto r = uninstall();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(config), mine);
  EXPECT_EQ(readText(rc), "alias ll='ls -l'\n");
  EXPECT_FALSE(exists(envFile));
  std::vector<std::vector<std::string>> want = {{"launchctl", "unsetenv", "OPENAI_BASE_URL"},
                                                {"launchctl", "unsetenv", "OPENAI_API_KEY"}};
  EXPECT_EQ(loggedCalls(log), want);
}

// Text that Codex put between the markers is not the installer's and has to survive the uninstall.
// What is left is that text alone, its leading empty line included.
TEST_F(Stores, ABlockOnlyFileGivesBackExactlyWhatCodexWroteIntoIt) {
  ASSERT_EQ(install().status, 0);
  // Codex writes its tables after the last key it knows, inside our block.
  std::string installed = readText(config);
  size_t at = installed.find("# Codex reads");
  ASSERT_NE(at, std::string::npos);
  const std::string codex = "\n[projects.\"/home/u/src\"]\ntrust_level = \"trusted\"\n";
  writeText(config, installed.substr(0, at) + codex + installed.substr(at), 0600);
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_EQ(readText(config), codex);
}

// Covers folders and leftovers too, since the whole home is compared: the lock, the search for old
// side files and the plan must leave no trace.
TEST_F(Stores, UninstallOnAnUntouchedHomeCreatesNothing) {
  std::string before = snapshot(home);
  auto r = uninstall();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(Stores, FilesThatTakeTheKeyAreMadePrivateAndSaySo) {
  writeText(rc, "alias ll='ls -l'\n", 0644);
  writeText(home + "/.profile", "PATH=$PATH:/opt/bin\n", 0600);
  writeText(envFile, "OPENAI_API_KEY=old\n", 0640);
  writeText(config, "model = \"o3\"\n", 0644);
  auto r = install();
  EXPECT_EQ(r.status, 0) << r.err;
  // Everything up to the summary. .profile was 0600 already and the key file is new, so neither
  // has a Made line, and config.toml has none because it takes no key.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\nInstalled")),
            "Wrote openai_base_url to " + config + "\nWrote the tenant key to " + home +
                "/.codex/vorl-gateway.key\nWrote gateway exports to " + rc +
                "\nWrote gateway exports to " + home + "/.profile\nMade " + rc +
                " private (mode 0600): it holds the tenant key\nMade " + envFile +
                " private (mode 0600): it holds the tenant key");
  EXPECT_EQ(fileMode(rc), 0600u);
  EXPECT_EQ(fileMode(home + "/.profile"), 0600u);
  EXPECT_EQ(fileMode(envFile), 0600u);
  EXPECT_EQ(fileMode(config), 0644u);
  // Private already: nothing more to say.
  r = install();
  EXPECT_EQ(r.out.find("Made "), std::string::npos) << r.out;
}

// The file is handed to systemd's own generator, which shows that the unquoted lines are read as
// they are meant.
TEST_F(Stores, SystemdReadsTheEnvironmentDFile) {
  const char* generator =
      "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (!exists(generator)) GTEST_SKIP() << "no systemd environment generator here";
  ASSERT_EQ(install().status, 0);
  RunOptions o;
  // The environment holds no gateway variable, so both lines in the output must come from the
  // file.
  o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  auto r = run(generator, o);
  EXPECT_NE(r.out.find("OPENAI_BASE_URL=" + kURL + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OPENAI_API_KEY=" + kKey + "\n"), std::string::npos) << r.out;
}

// Unlike a startup file, this one belongs to the installer entirely: it is written whole, and what
// someone added to it is not kept.
TEST_F(Stores, ExistingEnvironmentDFileLosesOtherLinesAndIsMadePrivate) {
  writeText(envFile, "OTHER=1\nOPENAI_API_KEY=old\n", 0640);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(readText(envFile), "OPENAI_BASE_URL=" + kURL + "\nOPENAI_API_KEY=" + kKey + "\n");
  EXPECT_EQ(fileMode(envFile), 0600u);
}

// The folder's name is taken by a file, so the store cannot be made. It is an optional one: the
// run goes on, and both launchctl calls are made.
TEST_F(Stores, EnvironmentDThatCannotBeMadeIsSkippedSilently) {
  writeText(home + "/.config/environment.d", "a file");
  auto r = install();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(home + "/.config/environment.d"), "a file");
  EXPECT_EQ(loggedCalls(log).size(), 2u);
}

// Either sign is enough. /etc/environment counts whatever it is, while .config counts only as a
// folder, since the environment.d file would have to go below it.
TEST(HasEnvironmentD, EtcEnvironmentOrADotConfigFolder) {
  struct Case {
    std::string name;
    std::optional<FileKind> etc, config;
    bool want;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"etc only", FileKind::regular, std::nullopt, true},
      {"etc as a folder", FileKind::directory, std::nullopt, true},
      {".config folder", std::nullopt, FileKind::directory, true},
      {".config file", std::nullopt, FileKind::regular, false},
      {".config something else", std::nullopt, FileKind::other, false},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    // Naming a path in the map creates its entry, so a case without a value leaves that path out
    // of the fake altogether.
    if (c.etc) system.entries["/etc/environment"].kind = *c.etc;
    if (c.config) system.entries["/h/.config"].kind = *c.config;
    EXPECT_EQ(hasEnvironmentD(system, "/etc/environment", "/h"), c.want) << c.name;
  }
}

// An empty HOME counts as none. CODEX_HOME would say where config.toml goes, but the lock and the
// startup files need a home, so the run stops rather than write half of the stores.
TEST_F(Stores, WithoutHomeNothingIsWritten) {
  std::string codexHome = scratch.path("codex");
  ::mkdir(codexHome.c_str(), 0755);
  // Taken over the whole scratch folder, because the CODEX_HOME used here lies beside the home and
  // not in it.
  std::string before = snapshot(scratch.dir());
  auto r = install({{"HOME", ""}, {"CODEX_HOME", codexHome}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);

  r = install({{"HOME", ""}});
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

// The uninstall could find config.toml and the key file by CODEX_HOME. Removing those while the
// startup files keep their exports would leave the settings half there.
TEST_F(Stores, UninstallWithoutHomeLeavesEveryStoreAsItWas) {
  std::string codexHome = scratch.path("codex");
  ASSERT_EQ(install({{"CODEX_HOME", codexHome}}).status, 0);
  std::string before = snapshot(scratch.dir());
  auto r = uninstall({{"HOME", ""}, {"CODEX_HOME", codexHome}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: $HOME is not defined\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);
  EXPECT_EQ(loggedCalls(log).size(), 2u);  // the install's two setenv calls only
}

TEST_F(Stores, AStartupFileThatCannotBeWrittenLeavesTheOtherStoresAsTheyWere) {
  writeText(config, "model = \"o3\"\n", 0644);
  writeText(envFile, "OPENAI_BASE_URL=old\nOPENAI_API_KEY=old\n", 0600);

  // A folder in its place, as anyone sees it.
  ::mkdir((home + "/.zshrc").c_str(), 0755);
  std::string before = snapshot(home);
  // A bash user's run does not write .zshrc, but it looks into it for an old block, and a folder
  // in its place is refused like one at a file to be written.
  auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: open " + home + "/.zshrc: is a directory\n");
  EXPECT_EQ(snapshot(home), before);
  EXPECT_TRUE(loggedCalls(log).empty());
  ::rmdir((home + "/.zshrc").c_str());

  // Read-only, for a user that file permissions hold back.
  writeText(rc, "export A=1\n", 0444);
  auto o = installOptions();
  // Root is not held back by a read-only mode, so the run has to be made as a user who is.
  runUnprivileged(o, scratch.dir());
  // Taken again, since the home has changed since the first half.
  before = snapshot(home);
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + rc + ": permission denied\n");
  EXPECT_EQ(snapshot(home), before);
}

// The run reads each candidate before it writes, so the one file it cannot look into keeps the
// others from being cleared around a key that would stay behind.
TEST_F(Stores, AStartupFileThatCannotBeReadFailsTheUninstall) {
  // A zsh user's .zshenv that became unreadable still holds the key.
  writeText(config, "model = \"o3\"\n", 0644);
  auto o = installOptions({{"SHELL", "/bin/zsh"}});
  runUnprivileged(o, scratch.dir());
  ASSERT_EQ(runInstaller(o).status, 0);
  std::string zshenv = home + "/.zshenv";
  ASSERT_NE(readText(zshenv).find(kKey), std::string::npos);
  ::chmod(zshenv.c_str(), 0);
  std::string before = snapshot(home);
  // The same options with new arguments keep zsh as the shell and the user without root's rights.
  o.args = {"-silent", "-uninstall"};
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + zshenv + ": permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(Stores, AnEditTheShellWouldRefuseWritesNothingAnywhere) {
  struct Case {
    std::string file, text, error;
  } cases[] = {
      {rc, "export A=1\nexport OPENAI_API_KEY='sk_vorl_a\nb'\n",
       ": line 2: disabling this line would break the file; change it by hand and run again"},
      // bash's login file, which takes the block at its end.
      {home + "/.profile", "x=1\ncat <<EOF\nhello\n",
       ": line 2: the file ends inside a here-document or quoted string that this line opens, "
       "where the exports would never run; close it and run again"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    ::mkdir(home.c_str(), 0755);
    std::filesystem::create_directories(dirName(config));
    writeText(config, "model = \"o3\"\n", 0644);
    writeText(c.file, c.text, 0644);
    std::string before = snapshot(home);
    // The dry run goes first and must refuse with the same words as the real one: it plans in the
    // same way and differs only after the checks.
    for (bool dry : {true, false}) {
      auto o = installOptions();
      if (dry) o.args.insert(o.args.begin(), "-dry-run");
      auto r = runInstaller(o);
      EXPECT_EQ(r.status, 1) << c.file << dry;
      EXPECT_EQ(r.out, "") << c.file << dry;
      EXPECT_EQ(r.err, "error: " + c.file + c.error + "\n") << dry;
      EXPECT_EQ(snapshot(home), before) << c.file << dry;
      EXPECT_TRUE(loggedCalls(log).empty()) << c.file << dry;
    }
  }
}

// The kernel's limit on file size makes a write fail part way through. The signal that comes with
// it would kill the installer before it could put anything back, so it has to be ignored and the
// failure taken from the write.
TEST_F(Stores, AFileSizeLimitFailsTheRunAndPutsTheOldBytesBack) {
  // SIGXFSZ is at its default, as after `ulimit -f`.
  std::string userConfig = "model = \"o3\"\n" + std::string(3000, '#') + "\n";
  std::string userRC = "export PATH=$HOME/bin:$PATH\n" + std::string(3000, '#') + "\n";
  writeText(config, userConfig, 0644);
  writeText(rc, userRC, 0644);
  auto o = installOptions();
  // The user's file is 3014 bytes and the limit 3024. The block needs more than the ten bytes
  // between, so the old file fits under the limit and the new one does not.
  o.fileSizeLimit = userConfig.size() + 10;
  auto r = runInstaller(o);
  // Zero says that the installer ended by itself and was not killed by SIGXFSZ.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + config + ": file too large\n");
  EXPECT_EQ(readText(config), userConfig);
  EXPECT_EQ(readText(rc), userRC);

  // The startup file fails after config.toml was written: both go back.
  o.fileSizeLimit = userRC.size() + 10;
  writeText(config, "model = \"o3\"\n", 0644);
  r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + rc + ": file too large\n");
  EXPECT_EQ(readText(config), "model = \"o3\"\n");
  EXPECT_EQ(readText(rc), userRC);
  EXPECT_FALSE(exists(envFile));

  // Stripping a block near the top rewrites what follows it in place.
  std::string withBlock = "# vorlhub Codex gateway\nexport OPENAI_API_KEY='x'\n" + userRC;
  writeText(rc, withBlock, 0644);
  auto un = options({"-silent", "-uninstall"});
  // Any file of more than ten bytes fails. config.toml has no block by now and is not rewritten,
  // which leaves .bashrc as the first file to reach the limit.
  un.fileSizeLimit = 10;
  r = runInstaller(un);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write " + rc + ": file too large\n");
  EXPECT_EQ(readText(rc), withBlock);
}

// Opening a FIFO to read waits for a writer, and reading /dev/zero never comes to an end. The kind
// of the entry has to be looked at before it is opened, through a link as well.
TEST_F(Stores, AFIFOOrADeviceInPlaceOfAStoreIsRefusedAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"config.toml as a FIFO",
       [&] {
         std::filesystem::create_directories(home + "/.codex");
         ::mkfifo(config.c_str(), 0644);
       },
       "error: " + config + " is not a file; move it away and run again\n"},
      {"config.toml as a link to /dev/zero",
       [&] {
         std::filesystem::create_directories(home + "/.codex");
         ::symlink("/dev/zero", config.c_str());
       },
       "error: " + config + " is not a file; move it away and run again\n"},
      {"the startup file as a FIFO", [&] { ::mkfifo(rc.c_str(), 0644); },
       "error: " + rc + " is not a file; move it away and run again\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    ::mkdir(home.c_str(), 0755);
    c.make();
    auto o = installOptions();
    // A run that hangs is stopped after ten seconds and shows as timed out, so it fails here and
    // does not hold up the rest.
    o.timeoutSeconds = 10;
    auto r = runInstaller(o);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    // -verify reads the same stores and must not hang on them either; what it says of them is not
    // compared.
    auto v = options({"-silent", "-verify"});
    v.timeoutSeconds = 10;
    EXPECT_FALSE(runInstaller(v).timedOut) << c.name;
  }
}

namespace {

// What the user may have where a file of ours goes: a folder (with a file
// of theirs in it), a FIFO, a socket, a link to a file.
enum class Kind { folder, fifo, socket, link };

// Makes the folders above the path first, so it works in an empty home. The file put in a folder,
// or at the end of a link, is there to show later that nothing of the user's was moved or emptied.
void plantNotAFile(const std::string& path, Kind kind) {
  std::filesystem::create_directories(dirName(path));
  if (kind == Kind::folder) {
    std::filesystem::create_directories(path);
    writeText(path + "/mine", "the user's own\n");
  } else if (kind == Kind::fifo) {
    ::mkfifo(path.c_str(), 0644);
  } else if (kind == Kind::link) {
    // The link's target is a bare name, read from the folder that the link lies in.
    writeText(dirName(path) + "/the-users-file", "the user's own\n");
    std::filesystem::create_symlink("the-users-file", path);
  } else {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no end to the string. The address was zeroed and one byte is kept free, so the
    // path in it always ends in a zero byte.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the entry in the file system, and closing the descriptor afterwards leaves it
    // there, a socket that nobody listens on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
  }
}

}  // namespace

// Goes through the stores with a folder, a FIFO and a socket at each. The required ones stop an
// install with nothing written; the other two are passed over. An uninstall succeeds in both cases
// and names what it left.
TEST_F(Stores, WhatIsNotAFileAtAStorePathIsNeverMoved) {
  // A folder of the user's (a file of theirs in it), a FIFO or a socket
  // where a store's file would be: install refuses it, uninstall leaves it
  // and says so; once it is moved away the next runs work as on a fresh
  // home.
  const std::string keyFile = home + "/.codex/vorl-gateway.key";
  const std::string agent = home + "/Library/LaunchAgents/com.vorlhub.codex-gateway.plist";
  struct Store {
    std::string path;
    bool required;  // else the install passes over it
  } stores[] = {
      {keyFile, true},
      {config, true},
      {rc, true},
      {home + "/.bash_login", true},  // bash's login file, once there
      {home + "/.zshenv", true},      // only stripped, in a bash user's home
      {envFile, false},
      {agent, false},
  };
  auto make = plantNotAFile;
  for (const auto& store : stores) {
    // A link is not among the kinds here: a store's path may be a link to a file, and the
    // installer then writes what it leads to.
    for (Kind kind : {Kind::folder, Kind::fifo, Kind::socket}) {
      std::string context = store.path + " as kind " + std::to_string(static_cast<int>(kind));
      std::filesystem::remove_all(home);
      ::mkdir(home.c_str(), 0755);
      ::mkdir((home + "/.config").c_str(), 0755);
      make(store.path, kind);
      std::string untouched = snapshot(home);

      // -codex-only takes out what stands there, as an install would write it.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"-dry-run"}, std::vector<std::string>{},
            std::vector<std::string>{"-codex-only", "-dry-run"},
            std::vector<std::string>{"-codex-only"}}) {
        // The extra arguments go in front of the usual ones; the time limit catches a run that
        // opens the FIFO.
        auto o = installOptions();
        o.args.insert(o.args.begin(), args.begin(), args.end());
        o.timeoutSeconds = 10;
        auto r = runInstaller(o);
        // An optional store lets the run finish, so the checks on a refusal do not apply and the
        // home is no longer as it was.
        if (!store.required) {
          EXPECT_EQ(r.status, 0) << context << r.err;
          continue;
        }
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        // A folder gets the words the system has for opening one, the other kinds get the
        // installer's own.
        EXPECT_EQ(r.err, kind == Kind::folder ? "error: open " + store.path + ": is a directory\n"
                                              : "error: " + store.path +
                                                    " is not a file; move it away and run again\n")
            << context;
        EXPECT_EQ(snapshot(home), untouched) << context;
      }

      const std::string line = store.path + " is not a file: left alone\n";
      auto shown = runInstaller(options({"-dry-run", "-silent", "-uninstall"}));
      EXPECT_EQ(shown.status, 0) << context << shown.err;
      EXPECT_NE(shown.out.find(line), std::string::npos) << context << shown.out;
      std::string before = snapshot(home);
      auto r = uninstall();
      EXPECT_EQ(r.status, 0) << context << r.err;
      // Compared from the line on the store to the end, so it has to be the last thing said before
      // the summary; other lines may stand before it.
      EXPECT_EQ(r.out.substr(r.out.find(line) == std::string::npos ? 0 : r.out.find(line)),
                line + "Uninstalled. Fully quit Codex so it drops the old configuration.\n")
          << context << r.out;
      EXPECT_EQ(std::filesystem::status(store.path).type(),
                kind == Kind::folder ? std::filesystem::file_type::directory
                : kind == Kind::fifo ? std::filesystem::file_type::fifo
                                     : std::filesystem::file_type::socket)
          << context;
      if (kind == Kind::folder) EXPECT_EQ(readText(store.path + "/mine"), "the user's own\n");
      EXPECT_EQ(snapshot(home).find(".vorlhub-"), std::string::npos) << context;
      // An optional store let the last -codex-only install write the key file, which the uninstall
      // has to remove. For a required one the installs were refused, so the uninstall has nothing
      // to take out and the home must not change.
      if (!store.required) EXPECT_FALSE(exists(keyFile)) << context;
      if (store.required) EXPECT_EQ(snapshot(home), before) << context;

      // With the obstacle gone, a plain install and uninstall must work, and the uninstall must
      // have no line on what it left alone.
      std::filesystem::remove_all(store.path);
      ASSERT_EQ(install().status, 0) << context;
      EXPECT_TRUE(exists(keyFile)) << context;
      r = uninstall();
      EXPECT_EQ(r.status, 0) << context << r.err;
      EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n")
          << context;
      EXPECT_FALSE(exists(keyFile)) << context;
      EXPECT_EQ(snapshot(home).find(".vorlhub-"), std::string::npos) << context;
    }
  }
}

// A replacement needs two names beside the file, one for the new bytes and one for the old.
// Something of the user's at either name would be renamed over or block the run half way, so both
// names are checked for the whole plan first, in a dry run too.
TEST_F(Stores, WhatIsNotAFileWhereAFileTakesASecondNameStopsTheRunBeforeAnyWrite) {
  // Each run here gives the file beside it a second name: a reinstall with
  // another key, an uninstall, and their dry runs.
  const std::string moved =
      " is a folder an earlier uninstall moved there: move it back by hand, "
      "then run again";
  const std::string notAFile = " is not a file; move it away and run again";
  struct Case {
    std::string side;
    Kind kind;
    std::string message;
    // Set to false for the key file's new name, which an uninstall does not use because it writes
    // no new key file; the loop then leaves the uninstall out.
    bool uninstallTakesIt = true;  // else only the reinstall
  } cases[] = {
      {home + "/.codex/.vorl-gateway.key.vorlhub-old", Kind::folder, moved},
      // The key file's removal is a rename to its old name alone.
      {home + "/.codex/.vorl-gateway.key.vorlhub-new", Kind::folder, notAFile, false},
      {home + "/.codex/.config.toml.vorlhub-new", Kind::link, notAFile},
      {home + "/..bashrc.vorlhub-old", Kind::fifo, notAFile},
      {home + "/..profile.vorlhub-new", Kind::socket, notAFile},
  };
  // The key differs from the installed one, so the files that hold it have to be replaced and need
  // their second names. Installing the same key again might leave a file with nothing to change.
  const std::vector<std::string> runs[] = {
      {"-silent", "-api-key", "sk_vorl_fedcba9876543210", "-gateway", kURL},
      {"-silent", "-uninstall"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    ::mkdir(home.c_str(), 0755);
    ASSERT_EQ(install().status, 0) << c.side;
    plantNotAFile(c.side, c.kind);
    std::string before = snapshot(home);
    // The first install has logged its calls already, so the later runs are compared with that
    // list and not with an empty one.
    auto calls = loggedCalls(log);
    for (const auto& args : runs) {
      if (args[1] == "-uninstall" && !c.uninstallTakesIt) continue;
      for (bool dry : {true, false}) {
        auto o = options(args);
        if (dry) o.args.insert(o.args.begin(), "-dry-run");
        o.timeoutSeconds = 10;
        auto r = runInstaller(o);
        std::string context = c.side + " " + args[1] + (dry ? " -dry-run" : "");
        EXPECT_EQ(r.status, 1) << context;
        EXPECT_EQ(r.out, "") << context;
        EXPECT_EQ(r.err, "error: " + c.side + c.message + "\n") << context;
        EXPECT_EQ(snapshot(home), before) << context;
        EXPECT_EQ(loggedCalls(log), calls) << context;
      }
    }
    // Moved away, it stops nothing.
    std::filesystem::remove_all(c.side);
    EXPECT_EQ(runInstaller(options(runs[0])).status, 0) << c.side;
    auto r = uninstall();
    EXPECT_EQ(r.status, 0) << c.side << r.err;
    EXPECT_FALSE(exists(home + "/.codex/vorl-gateway.key")) << c.side;
    EXPECT_EQ(snapshot(home).find(".vorlhub-"), std::string::npos) << c.side;
  }
}

// The two runs differ on purpose. An install that cannot read config.toml cannot write it either
// without losing the user's settings, while an uninstall still has keys to take out elsewhere.
TEST_F(Stores, UnreadableConfigStopsTheInstallButNotTheUninstall) {
  writeText(config, "model = \"o3\"\n", 0000);
  auto o = installOptions();
  runUnprivileged(o, scratch.dir());
  auto r = runInstaller(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + config + ": permission denied\n");

  writeText(rc, "export A=1\nexport OPENAI_API_KEY='x'\n", 0644);
  auto u = options({"-silent", "-uninstall"});
  runUnprivileged(u, scratch.dir());
  r = runInstaller(u);
  EXPECT_EQ(r.status, 0) << r.err;
  // The uninstall disables no export of the user's.
  EXPECT_EQ(readText(rc), "export A=1\nexport OPENAI_API_KEY='x'\n");
}

TEST_F(Stores, UninstallPassesOverAConfigItCannotWrite) {
  ::mkdir((home + "/.config").c_str(), 0755);
  auto i = installOptions();
  runUnprivileged(i, scratch.dir());
  ASSERT_EQ(runInstaller(i).status, 0);
  ::chmod(config.c_str(), 0400);
  std::string configBefore = readText(config);
  auto u = options({"-silent", "-uninstall"});
  runUnprivileged(u, scratch.dir());
  auto r = runInstaller(u);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled. Fully quit Codex so it drops the old configuration.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readText(config), configBefore);
  EXPECT_EQ(readText(rc).find(kKey), std::string::npos);
  EXPECT_FALSE(exists(envFile));
  auto calls = loggedCalls(log);
  // Two setenv calls from the install, then two unsetenv calls from the uninstall, which shows
  // that it went on to its end past config.toml.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"launchctl", "unsetenv", "OPENAI_BASE_URL"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"launchctl", "unsetenv", "OPENAI_API_KEY"}));
}

TEST_F(Stores, ARelativeLinkIsReadFromTheFolderItReallyLiesIn) {
  // ~/.config is a link to dotfiles/config; in it, zsh's ZDOTDIR holds a
  // .zshrc that links to ../../zsh/zshrc, which the kernel reads from
  // dotfiles/config/zsh: dotfiles/zsh/zshrc, not ~/zsh/zshrc.
  std::filesystem::create_directories(home + "/dotfiles/config/zsh");
  std::filesystem::create_directories(home + "/dotfiles/zsh");
  std::filesystem::create_directories(home + "/zsh");
  std::filesystem::create_symlink("dotfiles/config", home + "/.config");
  std::filesystem::create_symlink("../../zsh/zshrc", home + "/.config/zsh/.zshrc");
  std::string real = home + "/dotfiles/zsh/zshrc";
  std::string unrelated = home + "/zsh/zshrc";
  writeText(real, "alias ll='ls -l'\n", 0600);
  writeText(unrelated, "# another file of the user's\n", 0600);
  Env zsh = {{"SHELL", "/bin/zsh"}, {"ZDOTDIR", home + "/.config/zsh"}};

  auto r = install(zsh);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(unrelated), "# another file of the user's\n");
  // The first seventeen characters are the user's own line with its line end, so the block was put
  // after it.
  EXPECT_EQ(readText(real).substr(0, 17), "alias ll='ls -l'\n");
  EXPECT_NE(readText(real).find(kKey), std::string::npos);
  // The file was replaced at the link's end; a rename over the link itself would have turned it
  // into a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.config/zsh/.zshrc"));
  auto o = installOptions(zsh);
  o.args = {"-silent", "-uninstall"};
  ASSERT_EQ(runInstaller(o).status, 0);
  EXPECT_EQ(readText(real).find(kKey), std::string::npos);
  EXPECT_EQ(readText(unrelated), "# another file of the user's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.config/zsh/.zshrc"));
}

// A second process, without root's rights, reads the files over and over while an install runs. If
// it once finds the key, the file was open to others while it held it.
TEST_F(Stores, AnotherUserNeverReadsTheKeyWhileItIsWritten) {
  // A reader as another user, racing first installs over Debian's 0644
  // .bashrc: neither the file nor the new one beside it is ever readable
  // with the key in it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  ::chmod(scratch.dir().c_str(), 0755);
  // Both the files and the new ones beside them are watched, as the key reaches the new file
  // first.
  const char* names[] = {"/.bashrc", "/..bashrc.vorlhub-new", "/.profile",
                         "/..profile.vorlhub-new"};
  for (int round = 0; round < 15; ++round) {
    // A key of its own for each round.
    std::string key = "sk_vorl_race_" + std::to_string(round);
    std::filesystem::remove_all(home);
    ::mkdir(home.c_str(), 0755);
    writeText(rc, "alias ll='ls -l'\n", 0644);
    writeText(home + "/.profile", "PATH=$PATH:/opt/bin\n", 0644);
    std::vector<std::string> paths;
    for (const char* name : names) paths.push_back(home + name);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // The group goes first: once the user is changed, the process no longer has the right to
      // change its group. Exit status 2 sets a failure here apart from a key that was read.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      char buf[4096];
      for (;;) {
        for (const auto& path : paths) {
          int fd = ::open(path.c_str(), O_RDONLY);
          if (fd < 0) continue;
          ssize_t n = ::read(fd, buf, sizeof buf);
          ::close(fd);
          // Leaves with status 1 at the first sight of the key. _exit skips the exit handlers that
          // the child has from the test program.
          if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(key) != std::string::npos)
            ::_exit(1);
        }
      }
    }
    auto r = runInstaller(options({"-silent", "-api-key", key}));
    EXPECT_EQ(r.status, 0) << r.err;
    ::kill(reader, SIGKILL);
    int status = 0;
    ::waitpid(reader, &status, 0);
    // The reader loops until it is killed, so an end by signal means that it saw nothing. Either
    // of its own exits, with 1 or 2, fails the check.
    EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": another user read the key";
    EXPECT_EQ(fileMode(rc), 0600u);
  }
}

// An append would succeed on such a file and could not be undone, which would leave the key in it
// after a failed run.
TEST_F(Stores, AnAppendOnlyStartupFileTakesNoKeyWhenTheRunFails) {
  // Such a file takes an append but no new mode, and cannot be cut back:
  // the mode goes first, so nothing is appended.
  writeText(rc, "alias ll='ls -l'\n", 0644);
  RunOptions chattr;
  chattr.args = {"+a", rc};
  if (run("/usr/bin/chattr", chattr).status != 0) GTEST_SKIP() << "no append-only files here";
  std::string before = snapshot(home);
  auto r = install();
  // The mark is taken off before the first check, so that a failing check cannot leave a file
  // which the cleanup is unable to delete.
  chattr.args = {"-a", rc};
  run("/usr/bin/chattr", chattr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: chmod " + rc + ": operation not permitted\n");
  EXPECT_EQ(readText(rc), "alias ll='ls -l'\n");
  EXPECT_EQ(snapshot(home), before);
}

// A link whose target does not exist yet counts as a file to be made: the run makes the target and
// leaves the link. On an uninstall, or when a later store fails, the target goes and the link
// stays.
TEST_F(Stores, LinksToFilesNotMadeYetGetTheirTargetsMade) {
  // A dotfile manager's links, made before the files they point to.
  std::string dotfiles = scratch.path("dotfiles");
  ::mkdir(dotfiles.c_str(), 0755);
  ::mkdir((home + "/.codex").c_str(), 0755);
  ::mkdir((home + "/.config").c_str(), 0755);
  ::mkdir((home + "/.config/environment.d").c_str(), 0755);
  std::string keyFile = home + "/.codex/vorl-gateway.key";
  struct Link {
    std::string path, target;
  } links[] = {
      {config, dotfiles + "/codex.toml"},
      {rc, "../dotfiles/bashrc"},  // relative, as such tools often make them
      {envFile, dotfiles + "/gateway.conf"},
      {keyFile, dotfiles + "/codex.key"},
  };
  for (const auto& l : links) std::filesystem::create_symlink(l.target, l.path);

  auto r = install();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& l : links) {
    EXPECT_TRUE(std::filesystem::is_symlink(l.path)) << l.path;
    // Read through the link, and searched for the ten-character prefix, which config.toml has as
    // well.
    EXPECT_NE(readText(l.path).find(kKey.substr(0, 10)), std::string::npos) << l.path;
    EXPECT_EQ(fileMode(l.path), 0600u) << l.path;
  }
  ASSERT_EQ(uninstall().status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(config));
  EXPECT_TRUE(std::filesystem::is_symlink(rc));
  EXPECT_EQ(readText(rc).find(kKey), std::string::npos);
  // The key goes with the file it was in; the link stays for the next install.
  EXPECT_FALSE(exists(dotfiles + "/codex.key"));
  EXPECT_TRUE(std::filesystem::is_symlink(keyFile));

  // A later store that fails takes back the file made at the link's end,
  // and leaves the link.
  std::filesystem::remove(dotfiles + "/codex.toml");
  std::string zshrc = home + "/.zshrc";
  // The target's folder is missing, so this file cannot be made. As a zsh startup file it comes
  // after config.toml, whose target has been made by then.
  std::filesystem::create_symlink(dotfiles + "/no-such-folder/zshrc", zshrc);
  auto failed = install({{"SHELL", "/bin/zsh"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: open " + zshrc + ": no such file or directory\n");
  EXPECT_FALSE(exists(dotfiles + "/codex.toml"));
  EXPECT_TRUE(std::filesystem::is_symlink(config));
}

namespace {

// Follows links, so for a link it gives the file at its end. Zero stands for a path that cannot be
// looked up.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files whose names hold ".vorlhub-": what a replacement leaves beside a file.
std::vector<std::string> sideFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".vorlhub-") != std::string::npos)
      found.push_back(entry.path());
  return found;
}

}  // namespace

// Replacing a file by a rename makes a new file, so what belonged to the old one has to be carried
// over: its mode, its owner and group, its other names, and the link that leads to it.
TEST_F(Stores, AReplacedFileKeepsItsModeOwnerLinksAndPlace) {
  std::string dotfiles = scratch.path("dotfiles");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<void()> check;
  } cases[] = {
      {"mode, owner and group",
       [&] {
         writeText(config, "model = \"o3\"\n", 0640);
         // Only root can give a file away, so owner and group are set, and checked below, just for
         // root.
         if (::geteuid() == 0) ::chown(config.c_str(), 65534, 100);
       },
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(config.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         if (::geteuid() == 0) {
           EXPECT_EQ(st.st_uid, 65534u);
           EXPECT_EQ(st.st_gid, 100u);
         }
       }},
      {"a second name: written in place",
       [&] {
         writeText(config, "model = \"o3\"\n", 0600);
         ::link(config.c_str(), (home + "/config-too.toml").c_str());
       },
       [&] {
         // Both names must still lead to one file, which a rename over one of them would have
         // ended.
         EXPECT_EQ(inodeOf(config), inodeOf(home + "/config-too.toml"));
         EXPECT_EQ(readText(home + "/config-too.toml"), readText(config));
       }},
      {"a symbolic link: its target is replaced",
       [&] {
         std::filesystem::create_directories(dotfiles);
         std::filesystem::create_directories(home + "/.codex");
         writeText(dotfiles + "/codex.toml", "model = \"o3\"\n", 0600);
         std::filesystem::create_symlink(dotfiles + "/codex.toml", config);
       },
       [&] {
         EXPECT_TRUE(std::filesystem::is_symlink(config));
         EXPECT_NE(readText(dotfiles + "/codex.toml").find(kKey.substr(0, 10)), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(dotfiles);
    ::mkdir(home.c_str(), 0755);
    c.prepare();
    auto r = install();
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NE(readText(config).find("model_provider = \"vorl-gateway\""), std::string::npos)
        << c.name;
    c.check();
    EXPECT_EQ(sideFiles(scratch.dir()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(runInstaller(options({"-verify", "-silent"})).status, 0) << c.name;
    RunOptions shell;
    // A real bash reads the file as its startup file and prints the variable. The environment
    // holds no key, so what is printed comes from the block.
    shell.args = {"-c", ". \"$HOME/.bashrc\"; printf %s \"$OPENAI_API_KEY\""};
    shell.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(run("/bin/bash", shell).out, kKey) << c.name;
  }
}

TEST_F(Stores, AFailedRunLeavesTheVeryFileItFound) {
  writeText(config, "model = \"o3\"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n", 0600);
  // Kept to show how the run puts config.toml back: the same number afterwards means that the old
  // file itself was renamed back, not a copy of its bytes.
  ino_t inode = inodeOf(config);
  // The startup file's write fails once config.toml has been replaced.
  std::filesystem::create_symlink(scratch.path("no-such-folder/bashrc"), rc);
  auto r = install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + rc + ": no such file or directory\n");
  EXPECT_EQ(readText(config), "model = \"o3\"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(inodeOf(config), inode);
  EXPECT_EQ(sideFiles(scratch.dir()), std::vector<std::string>{});
  EXPECT_EQ(runInstaller(options({"-verify", "-silent"})).status, 1);
}

// A half-written new file and two old ones, as a kill between the steps leaves them. The run must
// remove them and must not take the partial bytes for the store.
TEST_F(Stores, WhatAKilledRunLeftBesideTheFilesGoes) {
  ::mkdir((home + "/.codex").c_str(), 0755);
  writeText(config, "model = \"o3\"\n", 0600);
  writeText(home + "/.codex/.config.toml.vorlhub-new", "half a new fi", 0600);
  writeText(home + "/.codex/.config.toml.vorlhub-old", "model = \"o3\"\n", 0600);
  writeText(home + "/..bashrc.vorlhub-old", "old\n", 0600);
  ASSERT_EQ(install().status, 0);
  EXPECT_EQ(sideFiles(scratch.dir()), std::vector<std::string>{});
}

// Nothing was there before, so these are the installer's own choices. config.toml too starts at
// 0600, though it holds no key; an existing one keeps the mode it has.
TEST_F(Stores, NewFilesAndFoldersGetTheirModes) {
  ASSERT_EQ(install({{"SHELL", "/bin/zsh"}}).status, 0);
  EXPECT_EQ(fileMode(home + "/.codex"), 0755u);
  EXPECT_EQ(fileMode(config), 0600u);
  EXPECT_EQ(fileMode(home + "/.zshrc"), 0600u);
  EXPECT_EQ(fileMode(envFile), 0600u);
}

// With ZDOTDIR set, zsh reads .zshrc from that folder and not from the home, so the block has to
// go there; neither the folder nor the file exists before the run.
TEST_F(Stores, ZshInZDOTDIRGetsTheBlock) {
  std::string zdotdir = home + "/.config/zsh";
  ASSERT_EQ(install({{"SHELL", "/bin/zsh"}, {"ZDOTDIR", zdotdir}}).status, 0);
  EXPECT_NE(readText(zdotdir + "/.zshrc").find(kKey), std::string::npos);
  EXPECT_FALSE(exists(home + "/.zshrc"));
  RunOptions o;
  // -i makes zsh read .zshrc even though it is given a command.
  o.args = {"-i", "-c", "printf %s \"$OPENAI_API_KEY\""};
  o.env = {{"HOME", home}, {"ZDOTDIR", zdotdir}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
  EXPECT_EQ(run("/usr/bin/zsh", o).out, kKey);
}

namespace {

// Every entry below dir, but those under `skip`, with its mode and bytes:
// what two homes are compared by.
std::map<std::string, std::string> entriesBelow(const std::string& dir,
                                                const std::string& skip = "") {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = std::filesystem::relative(entry.path(), dir);
    // Compares the start of the name, so ".codex" leaves out the folder and all that lies below
    // it.
    if (!skip.empty() && name.rfind(skip, 0) == 0) continue;
    std::string shown = "mode " + std::to_string(fileMode(entry.path()));
    // Links and bytes of plain files count; a folder or another kind of entry is compared by its
    // mode alone.
    if (entry.is_regular_file()) shown += " " + readText(entry.path());
    entries[name] = shown;
  }
  return entries;
}

}  // namespace

// The home after the run must be the home before it plus three entries: the .codex folder and the
// two files in it. The user's .bashrc keeps its own export and its mode, since no key goes into
// it.
TEST_F(Stores, CodexOnlyOnAFreshHomeWritesCodexsFilesAlone) {
  // A user's own .bashrc, readable by others, and a desktop's ~/.config,
  // where a full install writes the environment.d file.
  writeText(rc, "export OPENAI_API_KEY=sk-proj-users-own\nalias ll='ls -l'\n", 0644);
  std::filesystem::create_directories(home + "/.config");
  auto before = entriesBelow(home);
  auto r = runInstaller(options({"-silent", "-codex-only", "-api-key", kKey, "-gateway", kURL}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\nInstalled")), "Wrote openai_base_url to " + config +
                                                              "\nWrote the tenant key to " + home +
                                                              "/.codex/vorl-gateway.key");
  auto after = entriesBelow(home);
  // erase returns how many entries it took, so each line both asks for the entry and removes it;
  // what remains is then compared with the home as it was.
  EXPECT_EQ(after.erase(".codex"), 1u);
  EXPECT_EQ(after.erase(".codex/config.toml"), 1u);
  EXPECT_EQ(after.erase(".codex/vorl-gateway.key"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(readText(home + "/.codex/vorl-gateway.key"), kKey + "\n");
  EXPECT_EQ(fileMode(home + "/.codex/vorl-gateway.key"), 0600u);
  // The launch environment holds nothing of ours either.
  std::vector<std::vector<std::string>> unset = {{"launchctl", "unsetenv", "OPENAI_BASE_URL"},
                                                 {"launchctl", "unsetenv", "OPENAI_API_KEY"}};
  EXPECT_EQ(loggedCalls(log), unset);
  // config.toml as a full install writes it.
  std::string other = scratch.path("other");
  ::mkdir(other.c_str(), 0755);
  RunOptions full = installOptions();
  // A second home for a full install with the same key and URL. The two files are compared whole,
  // so config.toml depends neither on the option nor on where the home lies.
  full.env["HOME"] = other;
  ASSERT_EQ(runInstaller(full).status, 0);
  EXPECT_EQ(readText(config), readText(other + "/.codex/config.toml"));
}

// Two homes are set up alike and given the same full install. One is then uninstalled, the other
// installed again with -codex-only. Outside .codex the two must end the same, byte for byte and
// mode for mode, and inside it the second must have what the full install wrote.
TEST_F(Stores, CodexOnlyTakesOutWhatAnEarlierInstallWroteAsAnUninstallDoes) {
  const std::string agent = "Library/LaunchAgents/com.vorlhub.codex-gateway.plist";
  const std::string codexHomeNote =
      "Note: ~/.zshenv: line 1 sets CODEX_HOME to ~/.config/codex: Codex started from that shell "
      "reads ~/.config/codex/config.toml; run the installer again with CODEX_HOME=~/.config/codex";
  const std::string gitNote =
      "Note: ~/.codex/vorl-gateway.key is in the git repository at ~: the tenant key is in that "
      "file now; keep it out of commits.";
  struct Case {
    std::string name;
    std::string shell;
    std::map<std::string, std::string> files;  // the user's, by name in the home
    // Done to both homes after the full install: what an earlier build or
    // the user left.
    std::function<void(const std::string& home)> since;
    // Written with ~ for the home, because each case runs in a folder of its own; the loop puts
    // the real path in. The order is that of the output.
    std::vector<std::string> lines;  // what the run says after its Wrote lines, ~ its home
  } cases[] = {
      {"bash, an earlier build's launch agent, a key file others may read",
       "/bin/bash",
       {{".bashrc", "export OPENAI_API_KEY=sk-proj-users-own\nalias ll='ls -l'\n"},
        {".bash_profile", ". ~/.bashrc\n"}},
       [&](const std::string& dir) {
         writeText(dir + "/" + agent, "<plist/>\n", 0644);
         ::chmod((dir + "/.codex/vorl-gateway.key").c_str(), 0644);
       },
       {"Made ~/.codex/vorl-gateway.key private (mode 0600): it holds the tenant key",
        "Removed the launch agent ~/" + agent, "Took the gateway exports out of ~/.bashrc",
        "Took the gateway exports out of ~/.bash_profile",
        "Took the gateway exports out of ~/.config/environment.d/vorl-codex-gateway.conf"}},
      {"zsh, a last line without its line end, a shell's own CODEX_HOME, a home kept in git",
       "/usr/bin/zsh",
       {{".zshrc", "export OPENAI_BASE_URL=https://proxy.example.test/v1\nbindkey -e"},
        {".zshenv", "export CODEX_HOME=~/.config/codex\n"}},
       [](const std::string& dir) { ::mkdir((dir + "/.git").c_str(), 0755); },
       {"Took the gateway exports out of ~/.zshrc", "Took the gateway exports out of ~/.zshenv",
        "Took the gateway exports out of ~/.config/environment.d/vorl-codex-gateway.conf",
        codexHomeNote, gitNote}},
      {"fish",
       "/usr/bin/fish",
       {{".profile", "PATH=$HOME/bin:$PATH\n"}},
       [](const std::string&) {},
       {"Took the gateway exports out of ~/.profile",
        "Took the gateway exports out of ~/.config/fish/conf.d/vorl-codex-gateway.fish",
        "Took the gateway exports out of ~/.config/environment.d/vorl-codex-gateway.conf"}},
  };
  for (const auto& c : cases) {
    // Two homes alike: one uninstalled, one installed again with -codex-only.
    std::string uninstalled = scratch.path(c.name + "/uninstalled");
    std::string codexOnly = scratch.path(c.name + "/codex-only");
    std::string runLog = scratch.path(c.name + "/log");
    for (const auto& dir : {uninstalled, codexOnly, runLog})
      std::filesystem::create_directories(dir);
    // The git Note gives the path with its links resolved, and the scratch folder may itself lie
    // below a link.
    codexOnly = std::filesystem::canonical(codexOnly);  // as a git Note names it
    for (const auto& dir : {uninstalled, codexOnly}) {
      std::filesystem::create_directories(dir + "/.config");
      for (const auto& [name, text] : c.files) writeText(dir + "/" + name, text, 0644);
    }
    // Runs the installer in one of the two homes with the case's shell, and sends the logged
    // launchctl calls to the case's own folder.
    auto runIn = [&](const std::string& dir, std::vector<std::string> args) {
      RunOptions o = options(std::move(args), {{"SHELL", c.shell}});
      o.env["HOME"] = dir;
      o.env["STAND_IN_LOG"] = runLog;
      return runInstaller(o);
    };
    std::vector<std::string> installArgs = {"-silent", "-api-key", kKey, "-gateway", kURL};
    ASSERT_EQ(runIn(uninstalled, installArgs).status, 0) << c.name;
    c.since(uninstalled);
    ASSERT_EQ(runIn(uninstalled, {"-silent", "-uninstall"}).status, 0) << c.name;
    ASSERT_EQ(runIn(codexOnly, installArgs).status, 0) << c.name;
    // Taken before the later changes are made, so the key file has its 0600 here. In the first
    // case it is then opened to 0644, and the comparison at the end requires the run to have
    // closed it again.
    auto codexFiles = entriesBelow(codexOnly + "/.codex");
    c.since(codexOnly);
    // Drops the calls of the installs and of the uninstall, leaving the log empty for the dry run
    // and the run after it.
    std::filesystem::remove_all(runLog);
    std::filesystem::create_directories(runLog);

    installArgs.push_back("-codex-only");
    std::string said = "Wrote openai_base_url to " + codexOnly +
                       "/.codex/config.toml\nWrote the tenant key to " + codexOnly +
                       "/.codex/vorl-gateway.key\n";
    std::string notes;
    for (std::string line : c.lines) {
      // The search goes on from the place just filled in, which works as long as the path put
      // there has no ~ of its own.
      for (size_t at = line.find('~'); at != std::string::npos; at = line.find('~', at))
        line.replace(at, 1, codexOnly);
      said += line + "\n";
      if (line.starts_with("Note: ")) notes += line + "\n";
    }
    // A dry run's Notes after its diffs, before its last line.
    std::vector<std::string> dryArgs = installArgs;
    dryArgs.push_back("-dry-run");
    auto r = runIn(codexOnly, dryArgs);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    // The diffs in front are not compared, but the Notes must be the last thing before the closing
    // line. Notes are the lines that a dry run shares with the real one; the Wrote and Took lines
    // speak of things done.
    EXPECT_TRUE(r.out.ends_with("\n" + notes + std::string(kNothingWritten))) << c.name << r.out;
    EXPECT_TRUE(loggedCalls(runLog).empty()) << c.name;

    r = runIn(codexOnly, installArgs);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\nInstalled")), said) << c.name;
    // Every file but Codex's byte for byte as the uninstall left it; Codex's
    // as the full install wrote them.
    EXPECT_EQ(entriesBelow(codexOnly, ".codex"), entriesBelow(uninstalled, ".codex")) << c.name;
    EXPECT_EQ(entriesBelow(codexOnly + "/.codex"), codexFiles) << c.name;
    for (const auto& [name, text] : c.files)
      EXPECT_EQ(readText(codexOnly + "/" + name), text) << c.name << ": " << name;
    std::vector<std::vector<std::string>> unset = {{"launchctl", "unsetenv", "OPENAI_BASE_URL"},
                                                   {"launchctl", "unsetenv", "OPENAI_API_KEY"}};
    EXPECT_EQ(loggedCalls(runLog), unset) << c.name;
    // Nothing is left to take out.
    r = runIn(codexOnly, installArgs);
    EXPECT_EQ(r.out.find("Took"), std::string::npos) << c.name << r.out;
  }
}

namespace {

// Runs git with the arguments, in the folder given: its output, or what
// went wrong.
RunResult git(const std::string& dir, const std::string& args) {
  // Git runs without the settings of the machine or of the user who runs the tests: HOME is the
  // case's folder and the system file is turned off, and the name and address a commit needs are
  // given here.
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", dir},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_AUTHOR_NAME", "t"},
           {"GIT_AUTHOR_EMAIL", "t@example.test"},
           {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@example.test"}};
  // The arguments go to the shell as they are, so a caller can chain several commands with &&
  // after the first.
  o.args = {"-c", "cd '" + dir + "' && git " + args};
  return run("/bin/sh", o);
}

}  // namespace

// A key in a work tree is one commit away from being shared, so the run names each such file and
// its repository. The cases cover how a file can get there: through a link, through a home in git,
// or through a repository above the home.
TEST_F(Stores, AFileThatHoldsTheKeyInAGitWorkTreeIsNamed) {
  const std::string base = std::filesystem::canonical(scratch.dir());
  struct Note {
    std::string file;  // as the run names it, below the home
    std::string top;   // below the case's folder
    // Whether the Note offers -codex-only as a way out. It does for the startup and environment.d
    // files, which that option does not write, and not for the key file, which it does.
    bool codexOnlyAvoids;
  };
  struct Case {
    std::string name;
    // In the case's folder, which holds the home.
    std::string setUp;
    std::vector<std::string> args;
    std::vector<Note> notes;
    // Runs the installer with its home mounted as a file system of its own. Git does not look past
    // such a border for a repository by default, so no Note is expected although a repository lies
    // above.
    bool ownFileSystem = false;
    bool codexHomeElsewhere = false;  // a .zshenv that exports ~/elsewhere
  } cases[] = {
      {".bashrc links into a dotfiles repository",
       "git init -q dotfiles && echo 'alias ll=ls' >dotfiles/bashrc && git -C dotfiles add bashrc "
       "&& "
       "git -C dotfiles commit -qm dotfiles && ln -s ../dotfiles/bashrc home/.bashrc",
       {},
       {{".bashrc", "dotfiles", true}}},
      {".bashrc links into a linked work tree (a .git file)",
       "git init -q repo && echo 'alias ll=ls' >repo/bashrc && git -C repo add bashrc && "
       "git -C repo commit -qm dotfiles && git -C repo worktree add -q ../dotfiles && "
       "ln -s ../dotfiles/bashrc home/.bashrc",
       {},
       {{".bashrc", "dotfiles", true}}},
      {"a home kept in git",
       "git init -q home",
       {},
       {{".codex/vorl-gateway.key", "home", false},
        {".bashrc", "home", true},
        {".profile", "home", true},
        {".config/environment.d/vorl-codex-gateway.conf", "home", true}}},
      {"a home kept in git, -codex-only",
       "git init -q home",
       {"-codex-only"},
       {{".codex/vorl-gateway.key", "home", false}}},
      {"a repository above the home, a shell's own CODEX_HOME",
       "git init -q . && echo 'alias ll=ls' >home/.bashrc && "
       "echo 'export CODEX_HOME=~/elsewhere' >home/.zshenv",
       {},
       {{".codex/vorl-gateway.key", ".", false},
        {".bashrc", ".", true},
        {".profile", ".", true},
        {".config/environment.d/vorl-codex-gateway.conf", ".", true}},
       false,
       true},
      {"a repository above the home, the home on a file system of its own",
       "git init -q .",
       {},
       {},
       true},
      {"no repository", "echo 'alias ll=ls' >home/.bashrc && git init -q elsewhere", {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.ownFileSystem && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": a mount namespace needs root\n";
      continue;
    }
    std::string dir = base + "/case" + std::to_string(++n);
    std::string caseHome = dir + "/home";
    std::filesystem::create_directories(caseHome + "/.config");
    // The case's commands are run by the shell in the case's folder; the version call in front
    // merely lets them be joined with &&, whether or not they begin with git.
    auto made = git(dir, "--version >/dev/null && " + c.setUp);
    ASSERT_EQ(made.status, 0) << c.name << ": " << made.err;
    // The dry run comes first and sees a home without the key. Its Notes still have to be those of
    // the install that follows, as they are drawn from the plan.
    for (bool dryRun : {true, false}) {
      RunOptions o = installOptions();
      o.env["HOME"] = caseHome;
      o.args.insert(o.args.end(), c.args.begin(), c.args.end());
      if (dryRun) o.args.push_back("-dry-run");
      if (c.ownFileSystem) o.ownFileSystem = caseHome;
      auto r = runInstaller(o);
      ASSERT_EQ(r.status, 0) << c.name << r.err;
      // The CODEX_HOME Notes come first.
      std::string notes;
      if (c.codexHomeElsewhere)
        notes = "Note: " + caseHome + "/.zshenv: line 1 sets CODEX_HOME to " + caseHome +
                "/elsewhere: Codex started from that shell reads " + caseHome +
                "/elsewhere/config.toml; run the installer again with CODEX_HOME=" + caseHome +
                "/elsewhere\n";
      // The repository's folder is given below the case's folder, and "." is the case's folder
      // itself, which cleanPath brings to its plain form.
      for (const auto& note : c.notes)
        notes += "Note: " + caseHome + "/" + note.file + " is in the git repository at " +
                 cleanPath(dir + "/" + note.top) +
                 ": the tenant key is in that file now; keep it out of commits" +
                 (note.codexOnlyAvoids ? ", or install with -codex-only." : ".") + "\n";
      // After every other line of the run: before the summary, or before a
      // dry run's last line.
      std::string said = dryRun ? r.out.substr(0, r.out.rfind("Nothing was written"))
                                : r.out.substr(0, r.out.find("\nInstalled"));
      // Compares the tail of the output that is as long as the Notes. The smaller of the two
      // lengths keeps the subtraction from going below zero when the output is shorter.
      EXPECT_EQ(said.substr(said.size() - std::min(said.size(), notes.size())), notes)
          << c.name << (dryRun ? ", dry run" : "") << "\n"
          << r.out;
      // The first Note in the output has to stand where the expected ones begin, so there is no
      // further Note before them.
      if (!notes.empty())
        EXPECT_EQ(said.find("Note: "), said.size() - notes.size()) << c.name << "\n" << r.out;
      else
        EXPECT_EQ(r.out.find("Note: "), std::string::npos) << c.name << "\n" << r.out;
    }
    // Where the Note names a repository, git finds the file in it.
    for (const auto& note : c.notes) {
      // Asks git itself: the link is resolved, and git is asked for the top folder from where the
      // file really lies. The Note has to agree with that.
      auto top = git(dir, "-C \"$(dirname \"$(readlink -f 'home/" + note.file +
                              "')\")\" rev-parse --show-toplevel");
      EXPECT_EQ(top.out, cleanPath(dir + "/" + note.top) + "\n") << c.name << ": " << note.file;
    }
  }
  // The commit the issue measured: git sees the key in the dotfiles.
  auto status = git(base + "/case1/dotfiles", "diff");
  EXPECT_NE(status.out.find(kKey), std::string::npos) << status.out << status.err;
}

// The work tree's folder is wherever the user's link leads: root installing
// with -user prints its name on its own terminal.
TEST_F(Stores, TheGitNoteEscapesTheControlsOfTheWorkTreesName) {
  const std::string base = std::filesystem::canonical(scratch.dir());
  // The folder's name holds an escape character and a bell, which a terminal would obey instead of
  // showing.
  const std::string dots = "dots\x1b]2;owned\x07";
  std::string caseHome = base + "/home";
  std::filesystem::create_directories(caseHome);
  auto made = git(base, "init -q '" + dots + "' && echo 'alias ll=ls' >'" + dots +
                            "/bashrc' && ln -s '../" + dots + "/bashrc' home/.bashrc");
  ASSERT_EQ(made.status, 0) << made.err;
  for (bool dryRun : {true, false}) {
    RunOptions o = installOptions();
    o.env["HOME"] = caseHome;
    if (dryRun) o.args.push_back("-dry-run");
    auto r = runInstaller(o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string note = "Note: " + caseHome + "/.bashrc is in the git repository at " + base +
                       "/dots\\x1b]2;owned\\x07: the tenant key";
    EXPECT_NE(r.out.find(note), std::string::npos) << (dryRun ? "dry run\n" : "") << r.out;
    // The visible form is checked above; this makes sure that the raw character is nowhere else in
    // the output, the diffs of the dry run included.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << (dryRun ? "dry run\n" : "") << r.out;
  }
}

namespace {

// After any number of runs, each file holds at most one block and every
// store that holds a key holds the same one.
void expectConsistent(const std::string& home, const std::string& context) {
  std::string configText = readText(home + "/.codex/config.toml");
  std::string rcText = readText(home + "/.bashrc");
  std::string envText = readText(home + "/.config/environment.d/vorl-codex-gateway.conf");
  // Counts how often a text occurs, moving on by one character after each find.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // At most one and not exactly one, because an uninstall may have been the last to run and then
  // there is none.
  EXPECT_LE(count(configText, "# >>> vorlhub Codex gateway >>>"), 1u) << context << configText;
  EXPECT_LE(count(rcText, "# vorlhub Codex gateway\n"), 1u) << context << rcText;
  EXPECT_TRUE(toml::parse(configText)) << context << configText;
  EXPECT_EQ(configText.find('\0'), std::string::npos) << context;

  std::string rcKey;
  // The text searched for is 23 characters long, so the key runs from there to the next quote. The
  // user's own export has no quote after the equals sign and is not taken for it.
  if (size_t at = rcText.find("export OPENAI_API_KEY='"); at != std::string::npos)
    rcKey = rcText.substr(at + 23, rcText.find('\'', at + 23) - at - 23);
  std::string envKey;
  // The same for a line without quotes: 15 characters of name and equals sign, then the key up to
  // the line end.
  if (size_t at = envText.find("OPENAI_API_KEY="); at != std::string::npos)
    envKey = envText.substr(at + 15, envText.find('\n', at) - at - 15);
  std::string configPrefix;
  // 14 characters of comment, then the ten of the key that config.toml holds.
  if (size_t at = configText.find("# key prefix: "); at != std::string::npos)
    configPrefix = configText.substr(at + 14, 10);
  // Compared over ten characters, the part both stores have. After an uninstall both are empty,
  // which is equal too.
  EXPECT_EQ(rcKey.substr(0, 10), configPrefix) << context;
  if (!envKey.empty()) EXPECT_EQ(envKey, rcKey) << context;
}

}  // namespace

namespace {

// Another process that holds the lock on a folder until it is killed.
pid_t holdLock(const std::string& dir) {
  // The child takes the lock and sends one byte; the parent returns once it has read that byte, so
  // the caller can count on the lock being held from then on. -1 stands for a failure.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // The lock is on the folder itself and belongs to the open descriptor, so it lasts until the
    // child ends. No lock file appears in the home.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) holder = -1;
  ::close(ready[0]);
  ::close(ready[1]);
  return holder;
}

// The lock goes when the killed process's descriptor is closed. Waiting for the process makes sure
// that this has happened on return, and leaves no dead child behind.
void release(pid_t holder) {
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The machine, with less patience for the lock than a run has.
class Impatient : public RealSystem {
public:
  // Short enough to see the run give up without a long wait, all else being the real machine.
  std::chrono::milliseconds lockPatience() const override { return std::chrono::milliseconds(300); }
};

}  // namespace

TEST_F(Stores, ARunThatWaitsForAnotherSaysSoAndGivesUpInTheEnd) {
  // Held for three seconds: the run says once that it waits, then installs.
  pid_t holder = holdLock(home);
  ASSERT_GT(holder, 0);
  // The install below blocks this thread, so the lock has to be let go from another one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    release(holder);
  });
  auto r = install();
  releaser.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so the line is printed once however often the run tries for the lock.
  EXPECT_EQ(r.err, "Waiting for another run of the installer on " + home + "\u2026\n");
  EXPECT_NE(readText(rc).find(kKey), std::string::npos);

  // Held past the run's patience: it gives up, nothing written.
  holder = holdLock(home);
  ASSERT_GT(holder, 0);
  std::string before = snapshot(home);
  // The run is made in this process and not through the built installer, because the shorter
  // patience is a C++ override.
  Impatient machine;
  // In this process's own environment, given back after.
  auto saved = machine.getEnv("HOME");
  machine.setEnv("HOME", home);
  auto err = applyEnv(machine, kURL, "sk_vorl_another");
  // Ends the holder before the checks, so that a failing one cannot leave the process behind. The
  // environment is put back first too, as applyEnv sets the two variables in its own process
  // before it waits for the lock.
  release(holder);
  for (const char* name : {"OPENAI_BASE_URL", "OPENAI_API_KEY"}) machine.unsetEnv(name);
  if (saved)
    machine.setEnv("HOME", *saved);
  else
    machine.unsetEnv("HOME");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "another run of the installer holds " + home + "; try again when it has finished");
  EXPECT_EQ(snapshot(home), before);
}

// Two runs are started at the same time, over and over. Either may get the lock first, so the
// checks do not ask whose key won, only that the stores agree on one.
TEST_F(Stores, RunsStartedTogetherOnOneHomeTakeTurns) {
  ::mkdir((home + "/.config").c_str(), 0755);
  writeText(config, "model = \"o3\"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n", 0600);
  writeText(rc, "alias ll='ls -l'\nexport OPENAI_API_KEY=mine\n", 0600);
  for (int round = 0; round < 40; ++round) {
    // The two keys differ from their ninth character on, within the ten that config.toml records,
    // so stores left by different runs cannot be taken for equal.
    RunOptions first = installOptions({}, "sk_vorl_AAAAAAAAAAAAAAAA");
    // In rounds 3, 7, 11 and so on the second run is an uninstall; in the others it is an install
    // with another key.
    RunOptions second = round % 4 == 3 ? options({"-silent", "-uninstall"})
                                       : installOptions({}, "sk_vorl_BBBBBBBBBBBBBBBB");
    RunResult a;
    RunResult b;
    std::thread other([&] { b = runInstaller(second); });
    a = runInstaller(first);
    other.join();
    // Both have to succeed: the run that finds the lock taken waits for its turn and does not
    // fail.
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    expectConsistent(home, "round " + std::to_string(round) + "\n");
    // Each round works on what the last one left, so after a failure the later rounds would only
    // repeat it.
    if (HasFailure()) break;
  }
  EXPECT_NE(readText(rc).find("alias ll='ls -l'\n"), std::string::npos);
  EXPECT_NE(readText(config).find("trust_level = \"trusted\""), std::string::npos);
}

// Follows one setting through three runs: the dry run and the install name it in a Note, and
// -verify counts it as a failure. The last install, made for the folder the shell names, has
// nothing to say of it.
TEST_F(Stores, AShellThatExportsAnotherCodexHomeIsNamedByInstallAndFailsVerify) {
  struct Case {
    std::string shell, file, line;
  } cases[] = {
      {"/usr/bin/zsh", ".zshenv", "export CODEX_HOME=$HOME/.config/codex"},
      {"/usr/bin/fish", ".config/fish/config.fish", "set -gx CODEX_HOME ~/.config/codex"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home);
    ::mkdir(home.c_str(), 0755);
    writeText(home + "/" + c.file, "# mine\n" + c.line + "\n");
    const std::string where = home + "/" + c.file + ": line 2 sets CODEX_HOME to " + home +
                              "/.config/codex: Codex started from that shell ";
    const std::string note = "Note: " + where + "reads " + home +
                             "/.config/codex/config.toml; run the installer again with "
                             "CODEX_HOME=" +
                             home + "/.config/codex\n";
    Env shell{{"SHELL", c.shell}};

    RunOptions dry = installOptions(shell);
    dry.args.push_back("-dry-run");
    auto r = runInstaller(dry);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.out.size(), note.size() + kNothingWritten.size()) << r.out;
    // The Note has to be the last thing before the closing line of the dry run.
    EXPECT_EQ(r.out.substr(r.out.size() - note.size() - kNothingWritten.size()),
              note + std::string(kNothingWritten))
        << c.shell;

    r = install(shell);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t summary = r.out.find("\nInstalled (Preview).");
    ASSERT_NE(summary, std::string::npos) << r.out;
    ASSERT_GE(summary, note.size());
    EXPECT_EQ(r.out.substr(summary - note.size(), note.size()), note) << c.shell << "\n" << r.out;
    // The Note stands after the last Wrote line and directly before the summary, where the user is
    // most likely to see it.
    EXPECT_LT(r.out.rfind("Wrote "), summary - note.size());

    r = runInstaller(options({"-silent", "-verify"}, shell));
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string keyLine = home + "/.codex/vorl-gateway.key holds the tenant key";
    size_t key = r.out.find(keyLine);
    ASSERT_NE(key, std::string::npos) << r.out;
    // The line right after the one on the key file, so the place of the failure in the report is
    // fixed as well as its words.
    std::string after = r.out.substr(r.out.find('\n', key) + 1);
    EXPECT_EQ(after.substr(0, after.find('\n') + 1),
              "FAIL: " + where + "does not read this configuration.\n")
        << r.out;

    // Installed for that folder, every shell's Codex reads what was written.
    r = install({{"SHELL", c.shell}, {"CODEX_HOME", home + "/.config/codex/"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // CODEX_HOME was given with a slash at its end and the shell's file names the folder without
    // one. The two still have to count as the same folder.
    EXPECT_EQ(r.out.find("CODEX_HOME"), std::string::npos) << r.out;
  }
}

// The value in the file goes into the Note, so its bytes are shown as \x and two hex digits: the
// escape character as \x1b, and the byte ff, which is no valid UTF-8, as \xff.
TEST_F(Stores, ACodexHomeNoteShowsNoControlCharacterOfTheFile) {
  writeText(home + "/.zshenv", "export CODEX_HOME='/x\x1b[2J\xff'\n");
  auto r = install({{"SHELL", "/usr/bin/zsh"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nNote: " + home + "/.zshenv: line 1 sets CODEX_HOME to /x\\x1b[2J\\xff: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}
