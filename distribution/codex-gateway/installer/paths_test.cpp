#include "paths.hpp"

#include <gtest/gtest.h>

using namespace installer;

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
