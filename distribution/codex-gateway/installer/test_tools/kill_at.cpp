// Test helper: runs a program under ptrace and kills it with SIGKILL at its
// Nth system-call stop (the entry or the exit of a call), as a fleet tool's
// timeout or the OOM killer might at any instant. Linux only.
//   kill-at N PROGRAM [ARGS...]
// Exit status 0: killed there. 1: the program ended first; the number of
// stops it made is the last line on standard error. 2: the program could
// not be run.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "traced.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fprintf(stderr, "usage: kill-at N PROGRAM [ARGS...]\n");
    return 2;
  }
  long target = std::strtol(argv[1], nullptr, 10);
  pid_t pid = startTraced(argv + 2);
  if (pid < 0) return 2;
  int status = 0;
  long stops = 0;
  int pass = 0;  // a signal of the program's own, handed on
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, 0L, static_cast<long>(pass)) < 0) return 2;
    pass = 0;
    if (::waitpid(pid, &status, 0) < 0) return 2;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      (void)std::fprintf(stderr, "%ld\n", stops);
      return 1;
    }
    int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      if (++stops == target) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 0;
      }
    } else if (signal != SIGTRAP) {
      pass = signal;
    }
  }
}
