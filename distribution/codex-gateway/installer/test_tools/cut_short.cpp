// Test helper: runs a program under ptrace and, as soon as it has mapped
// FILE, cuts it to nothing, as another program might while the run reads
// it. Linux only.
//   cut-short FILE PROGRAM [ARGS...]
// Exit status: the program's own (128+N for a signal); 2 when it could not
// be run; 3 when it never mapped FILE.
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "traced.hpp"

namespace {

// Whether descriptor `fd` of process `pid` is the file at `path`.
bool isFile(pid_t pid, long long fd, const char* path) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  char* real = ::realpath(path, nullptr);
  bool same = real != nullptr && std::string(real) == target;
  std::free(real);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fprintf(stderr, "usage: cut-short FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  pid_t pid = startTraced(argv + 2);
  if (pid < 0) return 2;
  int status = 0;
  bool cut = false;
  bool mapsFile = false;  // the call being made maps FILE
  int pass = 0;
  for (;;) {
    // Once the file is cut, the program runs on untraced.
    if (::ptrace(cut ? PTRACE_CONT : PTRACE_SYSCALL, pid, 0L, static_cast<long>(pass)) < 0)
      return 2;
    pass = 0;
    if (::waitpid(pid, &status, 0) < 0) return 2;
    if (WIFEXITED(status)) return cut ? WEXITSTATUS(status) : 3;
    if (WIFSIGNALED(status)) return cut ? 128 + WTERMSIG(status) : 3;
    int signal = WSTOPSIG(status);
    if (signal != (SIGTRAP | 0x80)) {
      if (signal != SIGTRAP) pass = signal;
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return 2;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      mapsFile = info.entry.nr == SYS_mmap &&
                 isFile(pid, static_cast<long long>(info.entry.args[4]), argv[1]);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && mapsFile && info.exit.is_error == 0) {
      if (::truncate(argv[1], 0) != 0) return 2;
      cut = true;
    }
  }
}
