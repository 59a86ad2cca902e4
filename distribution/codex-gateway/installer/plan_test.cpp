// Plans applied to real files in a scratch folder.
#include "plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_system.hpp"
#include "real_system.hpp"
#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

FileEdit rewrite(const std::string& path, Bytes old, const std::string& text,
                 Required required = Required::yes) {
  FileEdit edit;
  edit.path = path;
  edit.old = std::move(old);
  edit.text.add(text);
  edit.required = required;
  return edit;
}

Bytes contents(const std::string& path) { return std::make_shared<StringBytes>(readText(path)); }

// The machine, and an editor that saves a file (a new file renamed over it)
// while the run is between its read and its write.
class EditorSaves : public RealSystem {
public:
  explicit EditorSaves(std::string saved) : saved_(std::move(saved)) {}
  MaybeError link(const std::string& from, const std::string& to) override {
    if (from == saved_ && !done_) {
      done_ = true;
      writeText(saved_ + ".editor", "saved by the editor\n", 0600);
      (void)::rename((saved_ + ".editor").c_str(), saved_.c_str());
    }
    return RealSystem::link(from, to);
  }

private:
  std::string saved_;
  bool done_ = false;
};

class Plans : public ::testing::Test {
protected:
  Scratch scratch;
  RealSystem system;
  void SetUp() override { ::umask(022); }
};

}  // namespace

TEST_F(Plans, RewritesInPlaceKeepingModeInodeAndLinks) {
  std::string path = scratch.path("config.toml");
  writeText(path, "model = \"o3\"\n", 0640);
  ASSERT_EQ(::link(path.c_str(), scratch.path("hardlink").c_str()), 0);
  struct stat before {};
  ::stat(path.c_str(), &before);

  std::vector<FileEdit> edits;
  edits.push_back(rewrite(path, contents(path), "new text\n"));
  ASSERT_FALSE(applyPlan(system, edits));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(fileMode(path), 0640u);
  EXPECT_EQ(readText(scratch.path("hardlink")), "new text\n");
}

TEST_F(Plans, AnEditorsSaveBetweenReadAndWriteIsKept) {
  std::string first = scratch.path("config.toml");
  std::string saved = scratch.path(".bashrc");
  writeText(first, "model = \"o3\"\n", 0600);
  writeText(saved, "alias ll='ls -l'\n", 0600);
  EditorSaves machine(saved);
  std::vector<FileEdit> edits;
  for (const auto& path : {first, saved}) {
    auto old = machine.readFile(path);
    ASSERT_TRUE(old.ok());
    edits.push_back(rewrite(path, old.value, "new text\n"));
  }
  auto err = applyPlan(machine, edits);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, saved + " changed while the installer ran; run it again");
  EXPECT_EQ(readText(saved), "saved by the editor\n");
  EXPECT_EQ(readText(first), "model = \"o3\"\n");
  EXPECT_EQ(snapshot(scratch.dir()).find("vorlhub"), std::string::npos);
}

TEST_F(Plans, NewFilesAndFoldersGetTheirModes) {
  std::string path = scratch.path("a/b/file");
  std::vector<FileEdit> edits;
  edits.push_back(rewrite(path, nullptr, "x"));
  edits.back().folder = scratch.path("a/b");
  ASSERT_FALSE(applyPlan(system, edits));
  EXPECT_EQ(fileMode(scratch.path("a")), 0755u);
  EXPECT_EQ(fileMode(scratch.path("a/b")), 0755u);
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST_F(Plans, AFailedEditPutsBackWhatTheOthersChanged) {
  std::string config = scratch.path("codex/config.toml");
  std::string rc = scratch.path(".bashrc");
  std::string envFile = scratch.path("env/file");
  writeText(config, "model = \"o3\"\n" + std::string(5000, '#') + "\n", 0644);
  writeText(rc, "export A=1\n", 0644);
  std::string configBefore = readText(config);
  std::string blocked = scratch.path("blocked");
  ::mkdir(blocked.c_str(), 0755);  // a folder where a file should be written

  std::vector<FileEdit> edits;
  edits.push_back(rewrite(config, contents(config), "short\n"));
  edits.push_back(rewrite(scratch.path("new/file"), nullptr, "created"));
  edits.back().folder = scratch.path("new");
  FileEdit append;
  append.path = rc;
  append.action = FileEdit::Action::append;
  append.old = contents(rc);
  append.text.add("export B=2\n");
  edits.push_back(std::move(append));
  // A required removal: the file keeps its inode when it comes back.
  std::string agent = scratch.path("agent.plist");
  writeText(agent, "<plist/>\n", 0600);
  struct stat agentBefore {};
  ::stat(agent.c_str(), &agentBefore);
  FileEdit removal;
  removal.path = agent;
  removal.action = FileEdit::Action::remove;
  edits.push_back(std::move(removal));
  edits.push_back(rewrite(blocked, std::make_shared<StringBytes>(""), "x"));
  edits.push_back(rewrite(envFile, nullptr, "OPTIONAL", Required::no));

  auto err = applyPlan(system, edits);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open " + blocked + ": is a directory");
  EXPECT_EQ(readText(config), configBefore);
  EXPECT_EQ(readText(rc), "export A=1\n");
  struct stat agentAfter {};
  ASSERT_EQ(::stat(agent.c_str(), &agentAfter), 0);
  EXPECT_EQ(agentAfter.st_ino, agentBefore.st_ino);
  EXPECT_FALSE(exists(scratch.path(".agent.plist.vorlhub-old")));
  EXPECT_FALSE(exists(scratch.path("new")));
  EXPECT_FALSE(exists(scratch.path("env")));
}

TEST_F(Plans, AnOptionalEditThatFailsIsPassedOver) {
  std::string required = scratch.path("required");
  std::string optional = scratch.path("optional");
  ::mkdir(optional.c_str(), 0755);
  std::vector<FileEdit> edits;
  edits.push_back(rewrite(optional, std::make_shared<StringBytes>(""), "x", Required::no));
  edits.push_back(rewrite(required, nullptr, "written"));
  EXPECT_FALSE(applyPlan(system, edits));
  EXPECT_EQ(readText(required), "written");
}

TEST_F(Plans, FilesThatKeepTheirBytesAreNotWritten) {
  FakeSystem fake;
  fake.folder("/h");
  fake.file("/h/a", "same");
  std::vector<FileEdit> edits;
  edits.push_back(rewrite("/h/a", std::make_shared<StringBytes>("same"), "same"));
  FileEdit keep;
  keep.path = "/h/b";
  keep.action = FileEdit::Action::keep;
  edits.push_back(std::move(keep));
  EXPECT_FALSE(applyPlan(fake, edits));
  EXPECT_TRUE(fake.log.empty());
}

TEST(FolderBlocked, NamesTheComponentThatIsInTheWay) {
  FakeSystem fake;
  fake.folder("/h");
  fake.file("/h/file", "");
  EXPECT_EQ(folderBlocked(fake, "/h/file")->message, "mkdir /h/file: not a directory");
  EXPECT_EQ(folderBlocked(fake, "/h/file/a/b")->message, "mkdir /h/file: not a directory");
  EXPECT_FALSE(folderBlocked(fake, "/h/x/y"));
  EXPECT_FALSE(folderBlocked(fake, "rel/x"));
}

TEST_F(Plans, LargeFilesAreEditedFromBytesThatWritingDoesNotChange) {
  // Large files are read through a mapping of the file itself: writing the
  // file, replaced or in place (a second name), must not change the bytes
  // that the new text is made of, nor those put back.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  std::string grown = std::string(4099, '#') + "\n" + text;
  std::string blocked = scratch.path("blocked");
  ::mkdir(blocked.c_str(), 0755);
  for (bool secondName : {false, true}) {
    SCOPED_TRACE(secondName ? "written in place" : "replaced");
    std::string path = scratch.path(secondName ? "in-place" : "replaced");
    writeText(path, text, 0644);
    if (secondName) ASSERT_EQ(::link(path.c_str(), (path + "-2").c_str()), 0);
    for (bool fails : {true, false}) {
      auto old = system.readFile(path);
      ASSERT_TRUE(old.ok());
      std::vector<FileEdit> edits;
      FileEdit grow;
      grow.path = path;
      grow.old = old.value;
      grow.text.add(std::string(4099, '#') + "\n");
      grow.text.keep(old.value->view());
      edits.push_back(std::move(grow));
      if (fails) edits.push_back(rewrite(blocked, std::make_shared<StringBytes>(""), "x"));
      EXPECT_EQ(applyPlan(system, edits).has_value(), fails);
      const std::string& now = fails ? text : grown;
      EXPECT_TRUE(readText(path) == now);
      if (secondName) EXPECT_TRUE(readText(path + "-2") == now);
      EXPECT_TRUE(old.value->view() == text);
    }
  }
}

namespace {

// The machine, and another program that cuts a file short while the run
// is about to write its replacement.
class CutsShort : public RealSystem {
public:
  explicit CutsShort(std::string victim) : victim_(std::move(victim)) {}
  MaybeError writeNew(const std::string& path, const NewText& text, const Bytes& old, FileMode mode,
                      const std::optional<std::string>& like,
                      std::optional<FileMode> exactMode) override {
    if (!done_) {
      done_ = true;
      (void)::truncate(victim_.c_str(), 4096);
    }
    return RealSystem::writeNew(path, text, old, mode, like, exactMode);
  }

private:
  std::string victim_;
  bool done_ = false;
};

}  // namespace

TEST_F(Plans, ALargeFileCutShortBeforeItsWriteFailsTheRunAndNothingElse) {
  // The pages of the mapping past the new end are gone: the run must say
  // so, not fault.
  std::string config = scratch.path("config.toml");
  std::string rc = scratch.path(".zshrc");
  writeText(config, "model = \"o3\"\n", 0600);
  writeText(rc, std::string(3u << 20, '#') + "\n", 0644);
  CutsShort machine(rc);
  std::vector<FileEdit> edits;
  edits.push_back(rewrite(config, contents(config), "new text\n"));
  auto old = machine.readFile(rc);
  ASSERT_TRUE(old.ok());
  FileEdit append;
  append.path = rc;
  append.action = FileEdit::Action::append;
  append.old = old.value;
  append.text.add("export B=2\n");
  edits.push_back(std::move(append));

  auto err = applyPlan(machine, edits);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, rc + " changed while the installer ran; run it again");
  EXPECT_EQ(readText(config), "model = \"o3\"\n");
  EXPECT_EQ(readText(rc), std::string(4096, '#'));
  EXPECT_EQ(snapshot(scratch.dir()).find("vorlhub"), std::string::npos);
}
