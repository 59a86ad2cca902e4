// What the ptrace helpers share: a program started under ptrace, stopped
// before it runs, its system-call stops told from signals
// (PTRACE_O_TRACESYSGOOD) and killed should the helper end first. Linux only.
#pragma once

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

// The program's process, or -1 when it could not be started so.
inline pid_t startTraced(char** argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) ::_exit(126);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) return -1;
  // ptrace takes its data as a variadic argument: a long where a number is meant.
  if (::ptrace(PTRACE_SETOPTIONS, pid, 0L,
               static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0)
    return -1;
  return pid;
}
