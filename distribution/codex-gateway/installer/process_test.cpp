// Programs run bounded in time and output, as -verify asks Codex.
#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

TEST(RunBounded, KeepsItsBoundsAndEndsWhatTheProgramStarted) {
  Scratch scratch;
  std::string pidFile = scratch.path("grandchild");
  struct Case {
    std::string name, script;
    bool timedOut;
    int status;
    std::string out;
  } cases[] = {
      {"an answer", "printf 'one\\ntwo\\n'; echo noise >&2", false, 0, "one\ntwo\n"},
      {"an exit status", "echo half; exit 3", false, 3, "half\n"},
      {"more than the bound", "head -c 100000 /dev/zero | tr '\\0' x", false, 0,
       std::string(64, 'x')},
      {"no end in time, with a child of its own",
       "sleep 300 & echo $! >'" + pidFile + "'; echo started; wait", true, -1, "started\n"},
  };
  for (const auto& c : cases) {
    Bounded answer = runBounded("sh", {"-c", c.script}, 1, 64);
    EXPECT_TRUE(answer.started) << c.name;
    EXPECT_EQ(answer.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.out, c.out) << c.name;
  }
  // The sleep went with the shell: its whole process group was ended (gone,
  // or a zombie not yet reaped by whoever took it over). SIGKILL reaches it
  // at once but takes it down in its own time: a few seconds are allowed.
  if (exists("/proc/self/stat")) {
    std::string proc =
        "/proc/" + readText(pidFile).substr(0, readText(pidFile).find('\n')) + "/stat";
    auto ended = [&] {
      std::string stat = readText(proc);
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    for (int i = 0; i < 500 && !ended(); ++i) ::usleep(10000);
    EXPECT_TRUE(ended()) << readText(proc);
  }
  EXPECT_FALSE(runBounded("no-such-program-anywhere", {}, 1, 64).started);
}
