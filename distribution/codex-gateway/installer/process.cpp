#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace installer {

namespace {

struct Spawned {
  pid_t pid = -1;
  int err = 0;
};

// stdoutFd < 0 sends standard output and standard error to the null device.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, int stdoutFd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd < 0) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDERR_FILENO);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Spawned result;
  result.err = posix_spawnp(&result.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (result.err != 0) result.pid = -1;
  return result;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

void runQuietly(const std::string& program, const std::vector<std::string>& args) {
  Spawned child = spawn(program, args, -1);
  if (child.pid > 0) waitFor(child.pid);
}

Collected runCollecting(const std::string& program, const std::vector<std::string>& args) {
  Collected result;
  int fds[2];
  if (::pipe(fds) != 0) {
    result.error = systemError("pipe", program, errno);
    return result;
  }
  // pipe2 is Linux only; nothing else runs between these calls.
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    result.error = systemError("pipe", program, errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  Spawned child = spawn(program, args, fds[1]);
  ::close(fds[1]);
  if (child.pid < 0) {
    ::close(fds[0]);
    result.error = systemError("exec", program, child.err);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = waitFor(child.pid);
  if (status < 0) {
    result.error = systemError("wait", program, errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  } else if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    result.error = Error{"signal: " + name};
  }
  return result;
}

}  // namespace installer
