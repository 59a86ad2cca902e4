#include "files.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(CleanPath, CleansLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/..", "."},
      {" a /b", " a /b"},
      {"../../x", "../../x"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath({"/home/u/", ".codex", "config.toml"}), "/home/u/.codex/config.toml");
  EXPECT_EQ(dirName("/home/u/.codex/config.toml"), "/home/u/.codex");
  EXPECT_EQ(dirName("config.toml"), ".");
}

TEST(MakeDirs, ReportsTheComponentThatIsInTheWay) {
  Scratch scratch;
  writeText(scratch.path("file"), "");
  EXPECT_EQ(makeDirs(scratch.path("file"), 0755)->message,
            "mkdir " + scratch.path("file") + ": not a directory");
  EXPECT_EQ(makeDirs(scratch.path("file/a/b"), 0755)->message,
            "mkdir " + scratch.path("file") + ": not a directory");
  EXPECT_FALSE(makeDirs(scratch.path("x/y/z"), 0755));
  EXPECT_FALSE(makeDirs(scratch.path("x/y/z"), 0755));
}
