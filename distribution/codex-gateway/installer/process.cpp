#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "fd.hpp"

extern char** environ;

namespace installer {

namespace {

// Either a pid above 0 with err 0, or pid -1 with the error number of the failed start.
struct Spawned {
  pid_t pid = -1;
  int err = 0;
};

// The signals a child starts with at their default: all but those we were
// started with ignored (nohup's SIGHUP stays ignored for it). SIGPIPE and
// SIGXFSZ we ignore ourselves, so they are always reset. A signal we catch
// is reset by exec anyway.
sigset_t startDefaults() {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction current {};
    bool ignored = ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    if (!ignored || signal == SIGPIPE || signal == SIGXFSZ) sigaddset(&defaults, signal);
  }
  return defaults;
}

// A child in a process group of its own can be killed with all it started.
enum class Group { ours, own };

// stdinFd < 0 reads from the null device; stdoutFd < 0 sends standard output
// and standard error there; stderrFd >= 0 takes standard error apart.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, int stdinFd,
              int stdoutFd, char** envp = environ, int stderrFd = -1, Group group = Group::ours) {
  // A program PATH does not lead to costs a process all the same when left
  // to posix_spawnp (it fails only in the child): looked up first.
  if (!foundInPath(program)) return {-1, ENOENT};
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd < 0)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  if (stdoutFd < 0) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrFd >= 0 ? stderrFd : stdoutFd, STDERR_FILENO);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults = startDefaults();
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == Group::own) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  Spawned result;
  result.err = posix_spawnp(&result.pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (result.err != 0) result.pid = -1;
  return result;
}

// Returns the raw wait status, to be read with the WIFEXITED family, or -1 with errno set. Callers
// check for a negative value before they use those macros.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// pipe2 is Linux only; nothing else runs between these calls.
bool makePipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
#endif
}

// A pipe whose ends are closed by whoever holds them.
struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> openPipe() {
  int fds[2];
  if (!makePipe(fds)) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads once from each stream that poll found ready, into its string (or
// nowhere), keeping at most `keep` bytes of it; a stream that has ended is
// left out from then on.
void readReady(pollfd (&fds)[2], std::string* const (&into)[2], size_t keep, int& open) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fds[i].fd = -1;
      --open;
    } else if (into[i] != nullptr && into[i]->size() < keep) {
      into[i]->append(buf, std::min(static_cast<size_t>(n), keep - into[i]->size()));
    }
  }
}

// Writes all of `data`; false on a failure other than an interruption.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take less than it was given: when 4096 of 10000 bytes go out, the next round
    // offers the remaining 5904.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A regular file with no name that holds `data`, its offset at the start:
// in memory on Linux, else a temporary file removed at once.
Fd unnamedFileWith(std::string_view data) {
#ifdef __linux__
  Fd fd(::memfd_create("startup-file-check", MFD_CLOEXEC));
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/.vorlhub-check.XXXXXX";
  Fd fd(::mkstemp(pattern.data()));
  if (fd) {
    (void)::unlink(pattern.c_str());
    (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  }
#endif
  // The child's descriptor shares this file offset. Without the seek it would start behind the
  // data and read nothing.
  if (!fd || !writeAll(fd.get(), data) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return Fd();
  return fd;
}

// Feeds `input` to a child through the write end of a pipe, without dying of
// SIGPIPE when the child stops reading early.
void feedPipe(Fd writeEnd, std::string_view input) {
  // SIGPIPE from a write goes to the thread that wrote, so blocking it here is enough: the write
  // then fails with EPIPE and writeAll gives up.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  (void)writeAll(writeEnd.get(), input);
  // Closing the write end is what tells the child that the input is over; a child that reads to
  // the end would otherwise never finish.
  writeEnd = Fd();
  sigset_t pending;
  // A SIGPIPE still pending would be delivered as soon as the old mask returns below, so it is
  // taken out first.
  sigpending(&pending);
  // Taken while it is pending, so sigwait returns at once (macOS has no
  // sigtimedwait).
  if (sigismember(&pending, SIGPIPE) == 1) {
    int taken = 0;
    (void)::sigwait(&pipeSignal, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

struct HeldSignals::Held {
  sigset_t previous;
};

HeldSignals::HeldSignals() : held_(std::make_unique<Held>()) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, signal);
  ::pthread_sigmask(SIG_BLOCK, &held, &held_->previous);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &held_->previous, nullptr); }

void runQuietly(const std::string& program, const std::vector<std::string>& args) {
  Spawned child = spawn(program, args, -1, -1);
  // The check matters: waitpid with -1 would wait for any child of the process.
  if (child.pid > 0) waitFor(child.pid);
}

Collected runCollecting(const std::string& program, const std::vector<std::string>& args) {
  Collected result;
  int fds[2];
  if (!makePipe(fds)) {
    result.error = systemError("pipe", program, errno);
    return result;
  }
  // Both output streams share one write end, which keeps their output in order of arrival. Our
  // copy is closed right after, or the reads below would never meet the end.
  Spawned child = spawn(program, args, -1, fds[1]);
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
  // Waiting comes after reading to the end: a child blocked on a full pipe would never exit.
  // Output collected so far is returned even when an error is set.
  int status = waitFor(child.pid);
  if (status < 0) {
    result.error = systemError("wait", program, errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  } else if (WIFSIGNALED(status)) {
    // The system's text starts with a capital: for SIGKILL, "Killed" becomes "signal: killed".
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    result.error = Error{"signal: " + name};
  }
  return result;
}

std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input,
                                const std::vector<std::string_view>& unsetVars) {
  // Holds pointers to the entries of `environ`, not copies, so the environment must not change
  // before the spawn.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view e(*entry);
    bool drop = false;
    // The name has to be followed by '=' at once: "ENV" drops "ENV=x" but keeps "ENVIRON=x".
    for (auto name : unsetVars)
      drop |= e.size() > name.size() && e[name.size()] == '=' && e.substr(0, name.size()) == name;
    if (!drop) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  Spawned child;
  if (Fd file = unnamedFileWith(input)) {
    child = spawn(program, args, file.get(), -1, envp.data());
    if (child.pid < 0) return std::nullopt;
  } else {
    int fds[2];
    if (!makePipe(fds)) return std::nullopt;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    child = spawn(program, args, readEnd.get(), -1, envp.data());
    // Our read end has to go before the feeding starts. While it is open, a child that quits early
    // leaves the pipe with a reader, and a large write would block forever instead of failing.
    readEnd = Fd();
    if (child.pid < 0) return std::nullopt;
    feedPipe(std::move(writeEnd), input);
  }
  int status = waitFor(child.pid);
  if (status < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

Finished runReading(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::string_view> input) {
  Finished result;
  Fd file;
  if (input) {
    file = unnamedFileWith(*input);
    if (!file) return result;
  }
  auto out = openPipe();
  auto err = openPipe();
  if (!out || !err) return result;
  Spawned child =
      spawn(program, args, input ? file.get() : -1, out->write.get(), environ, err->write.get());
  out->write = Fd();
  err->write = Fd();
  if (child.pid < 0) return result;
  result.started = true;

  // Both read as they come, so that neither stream fills while we wait on
  // the other.
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    readReady(fds, into, SIZE_MAX, open);
  }
  int status = waitFor(child.pid);
  if (status >= 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

namespace {

// What a bounded program leaves behind must not outlive the run: a helper
// that left the program's process group (setsid) is out of reach of the
// group's kill. On Linux the run takes over, while the program runs, what
// its descendants leave orphaned, and ends all of it once the program has
// ended or been ended. Elsewhere the group's kill is all there is.
class Orphans {
public:
  Orphans() {
#ifdef __linux__
    int was = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &was) != 0) return;
    set_ = was == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    taken_ = was != 0 || set_;
#endif
  }
  ~Orphans() {
#ifdef __linux__
    if (set_) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }
  Orphans(const Orphans&) = delete;
  Orphans& operator=(const Orphans&) = delete;

  // Kills and reaps every child the run has now, and what each leaves in
  // turn; only the program's descendants are, since it runs alone.
  void end() const {
#ifdef __linux__
    if (!taken_) return;
    for (int round = 0; round < 100; ++round) {
      std::vector<pid_t> children = childrenOfThisProcess();
      if (children.empty()) return;
      for (pid_t child : children) ::kill(child, SIGKILL);
      for (pid_t child : children) (void)waitFor(child);
    }
#endif
  }

private:
#ifdef __linux__
  static std::vector<pid_t> childrenOfThisProcess() {
    std::string self = std::to_string(::getpid());
    Fd fd(::open(("/proc/self/task/" + self + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<pid_t> children;
    if (!fd) return children;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      if (end > at)
        children.push_back(static_cast<pid_t>(std::strtol(text.c_str() + at, nullptr, 10)));
      at = end + 1;
    }
    return children;
  }
  bool set_ = false;    // made a subreaper here, and made none again after
  bool taken_ = false;  // a subreaper while the program runs
#endif
};

// Whether the program has ended, without reaping it: its pid stays its
// group's until then, so the group's kill after it reaches no one else.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

Bounded runBounded(const std::string& program, const std::vector<std::string>& args, int seconds,
                   size_t maxOutput) {
  Bounded result;
  // Asked at every -verify, most often of a Codex that is not there.
  if (!foundInPath(program)) return result;
  auto out = openPipe();
  auto err = openPipe();
  if (!out || !err) return result;
  Orphans orphans;
  Spawned child = spawn(program, args, -1, out->write.get(), environ, err->write.get(), Group::own);
  out->write = Fd();
  err->write = Fd();
  if (child.pid < 0) return result;
  result.started = true;

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // Once the program has ended, what it wrote is read a little longer: a
  // helper it left behind may hold its output open without end.
  constexpr auto kAfterEnd = std::chrono::milliseconds(500);
  // How often a program whose output is still open is asked whether it has
  // ended.
  constexpr int kTickMs = 10;
  auto msUntil = [](Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  int open = 2;
  std::optional<Clock::time_point> readUntil;
  for (;;) {
    if (!readUntil && hasEnded(child.pid)) readUntil = Clock::now() + kAfterEnd;
    if (readUntil) {
      // The answer is its first line: once it is whole, nothing more counts.
      if (open == 0 || result.out.find('\n') != std::string::npos || msUntil(*readUntil) == 0)
        break;
    } else if (msUntil(deadline) == 0) {
      result.timedOut = true;
      break;
    }
    int wait = std::min(kTickMs, msUntil(readUntil.value_or(deadline)));
    if (open == 0) {
      ::poll(nullptr, 0, wait);
      continue;
    }
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) break;
    // Standard error is read and dropped.
    if (ready > 0) readReady(fds, {&result.out, nullptr}, maxOutput, open);
  }
  ::kill(-child.pid, SIGKILL);
  int status = waitFor(child.pid);
  orphans.end();
  if (!result.timedOut && status >= 0) {
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  }
  return result;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The test for a regular file keeps folders out, since for them execute permission means that
  // they can be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool foundInPath(std::string_view program) {
  // A name with a slash is taken as a path and PATH is not consulted, which is also how
  // posix_spawnp treats it.
  if (program.find('/') != std::string_view::npos) return isExecutableFile(std::string(program));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    // Without a colon this takes all that is left, the last entry. "/bin:" gives "/bin" and then
    // an empty entry.
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry is the current folder, as for the shell.
    std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    if (isExecutableFile(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace installer
