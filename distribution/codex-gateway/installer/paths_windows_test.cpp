#include <gtest/gtest.h>

#include "paths.hpp"

using namespace installer;

// Windows paths: either separator read, a backslash written, the drive or
// the share kept in front, and a root is its own folder.
TEST(WindowsPaths, CleanedJoinedAndCut) {
  struct Case {
    std::string path, clean, dir, base;
  } cases[] = {
      {"C:\\Users\\John Smith\\.codex\\config.toml", "C:\\Users\\John Smith\\.codex\\config.toml",
       "C:\\Users\\John Smith\\.codex", "config.toml"},
      {"C:/Users/u//.codex/./config.toml", "C:\\Users\\u\\.codex\\config.toml",
       "C:\\Users\\u\\.codex", "config.toml"},
      {"C:\\Users\\u\\x\\..\\.codex\\", "C:\\Users\\u\\.codex", "C:\\Users\\u", ""},
      {"C:\\..\\x", "C:\\x", "C:\\", "x"},
      {"C:\\", "C:\\", "C:\\", ""},
      {"C:\\a", "C:\\a", "C:\\", "a"},
      {"\\\\server\\share\\codex\\config.toml", "\\\\server\\share\\codex\\config.toml",
       "\\\\server\\share\\codex", "config.toml"},
      {"\\\\server\\share", "\\\\server\\share", "\\\\server\\share", "share"},
      {"codex\\config.toml", "codex\\config.toml", "codex", "config.toml"},
      {"config.toml", "config.toml", ".", "config.toml"},
      {"..\\a\\..\\..\\b", "..\\..\\b", "..\\..", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    // Up to a root that is its own folder: the loops that walk up end.
    std::string dir = c.clean;
    for (int steps = 0; steps < 10 && dirName(dir) != dir && dir != "."; ++steps)
      dir = dirName(dir);
    EXPECT_TRUE(dirName(dir) == dir || dir == "." || dir.rfind("..", 0) == 0) << c.path;
  }
  EXPECT_EQ(joinPath({"C:\\Users\\u", ".codex", "config.toml"}),
            "C:\\Users\\u\\.codex\\config.toml");
  EXPECT_EQ(joinPath({"C:\\codex\\", "", "config.toml"}), "C:\\codex\\config.toml");
}
