// Programs run bounded in time and output, as -verify asks Codex.
#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "test_support.hpp"

using namespace installer;
using namespace testing_support;

namespace {

// Whether a process is gone, or a zombie not yet reaped by whoever took it
// over. SIGKILL reaches it at once but takes it down in its own time: a few
// seconds are allowed.
bool endsSoon(const std::string& pidFile) {
  std::string pid = readText(pidFile);
  pid = pid.substr(0, pid.find('\n'));
  if (pid.empty()) return false;
  std::string proc = "/proc/" + pid + "/stat";
  auto ended = [&] {
    std::string stat = readText(proc);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 500 && !ended(); ++i) ::usleep(10000);
  return ended();
}

}  // namespace

TEST(RunBounded, KeepsItsBoundsAndEndsWhatTheProgramStarted) {
  Scratch scratch;
  std::string pidFile = scratch.path("grandchild");
  const std::string answer = "{\"appServerVersion\":\"1\"}";
  struct Case {
    std::string name, script;
    bool timedOut;
    int status;
    std::string out;
    bool leavesHelper;
  } cases[] = {
      {"an answer", "printf 'one\\ntwo\\n'; echo noise >&2", false, 0, "one\ntwo\n", false},
      {"an exit status", "echo half; exit 3", false, 3, "half\n", false},
      {"more than the bound", "head -c 100000 /dev/zero | tr '\\0' x", false, 0,
       std::string(64, 'x'), false},
      {"no end in time, with a child of its own",
       "sleep 300 & echo $! >'" + pidFile + "'; echo started; wait", true, -1, "started\n", true},
      // A program that answers and ends at once, its helper still holding
      // its output: the answer is taken, and the helper does not outlive
      // the run, in the program's group or out of it.
      {"an answer, then a helper that holds the output",
       "sleep 300 & echo $! >'" + pidFile + "'; echo '" + answer + "'", false, 0, answer + "\n",
       true},
      {"an answer, then a helper of a session of its own",
       "setsid sleep 300 & echo $! >'" + pidFile + "'; echo '" + answer + "'; exit 4", false, 4,
       answer + "\n", true},
      {"an answer without its line end, then a helper",
       "setsid sleep 300 & echo $! >'" + pidFile + "'; printf half", false, 0, "half", true},
      {"no end in time, its helper of a session of its own",
       "setsid sleep 300 & echo $! >'" + pidFile + "'; echo started; wait", true, -1, "started\n",
       true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pidFile);
    // Ten seconds: a helper waited for would make the program's own end
    // come too late.
    Bounded done = runBounded("sh", {"-c", c.script}, c.timedOut ? 1 : 10, 64);
    EXPECT_TRUE(done.started) << c.name;
    EXPECT_EQ(done.timedOut, c.timedOut) << c.name;
    EXPECT_EQ(done.status, c.status) << c.name;
    EXPECT_EQ(done.out, c.out) << c.name;
    if (c.leavesHelper && exists("/proc/self/stat"))
      EXPECT_TRUE(endsSoon(pidFile)) << c.name << ": the helper is still running";
  }
  EXPECT_FALSE(runBounded("no-such-program-anywhere", {}, 1, 64).started);
}
