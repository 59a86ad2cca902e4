#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

const char* const kInstaller = INSTALLER_EXE;
const char* const kStandIns = STAND_INS_DIR;

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "installer-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

Scratch::~Scratch() {
  // Tests take permissions away; give them back so that everything goes.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(dir_.c_str(), 0700);
  fs::remove_all(dir_, ec);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string snapshot(const std::string& dir) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream line;
    line << fs::relative(it->path(), dir).string() << " mode=" << std::oct << (st.st_mode & 0170777)
         << " ino=" << std::dec << st.st_ino;
    if (S_ISREG(st.st_mode)) line << " data=" << readText(it->path());
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void runUnprivileged(RunOptions& options, const std::string& dir) {
  if (::geteuid() != 0) return;
  constexpr unsigned kNobody = 65534;
  std::string copy = dir + "/installer-copy";
  fs::copy_file(kInstaller, copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  options.program = copy;
  ::chown(dir.c_str(), kNobody, kNobody);
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    ::lchown(entry.path().c_str(), kNobody, kNobody);
  options.uid = kNobody;
}

Env installerEnv(const std::string& home, const std::string& logDir) {
  Env env{{"HOME", home},
          {"PATH", std::string(kStandIns) + ":/usr/bin:/bin"},
          {"SHELL", "/bin/bash"},
          {"LANG", "C.UTF-8"}};
  if (!logDir.empty()) env["STAND_IN_LOG"] = logDir;
  return env;
}

RunResult runPython(const std::string& script, const std::vector<std::string>& args) {
  RunOptions options;
  options.args = {"-c", script};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return run("/usr/bin/python3", options);
}

std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

std::vector<std::vector<std::string>> loggedCalls(const std::string& logDir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logDir)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<std::vector<std::string>> calls;
  for (const auto& name : names) {
    std::string data = readText(name);
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1)
      args.push_back(data.substr(start, nul - start));
    calls.push_back(args);
  }
  return calls;
}

namespace {

void drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0)
    into.append(buf, static_cast<size_t>(n));
  else if (n == 0 || errno != EINTR)
    open = false;
}

}  // namespace

namespace {

// In a child of the tests, before it runs the program: its own mount
// namespace, with the overlay over /etc, a folder of the tests' over
// /Library and a file system of its own on a folder, as asked.
bool mountPrivateFolders(const RunOptions& options) {
#ifdef __linux__
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  if (options.privateEtc) {
    const std::string& dir = *options.privateEtc;
    std::string overlay = "lowerdir=/etc,upperdir=" + dir + "/upper,workdir=" + dir + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) return false;
  }
  if (options.privateLibrary &&
      ::mount(options.privateLibrary->c_str(), "/Library", nullptr, MS_BIND, nullptr) != 0)
    return false;
  if (options.ownFileSystem &&
      ::mount("tmpfs", options.ownFileSystem->c_str(), "tmpfs", 0, "mode=0755") != 0)
    return false;
  return true;
#else
  (void)options;
  return false;
#endif
}

}  // namespace

PrivateEtc::PrivateEtc(const std::string& dir) : dir_(dir) {
  fs::create_directories(dir + "/upper");
  fs::create_directories(dir + "/work");
#ifdef __linux__
  // A whiteout hides the machine's own /etc/codex from the runs.
  if (fs::exists("/etc/codex"))
    (void)::mknod((dir + "/upper/codex").c_str(), S_IFCHR | 0000, ::makedev(0, 0));
#endif
}

std::optional<std::string> PrivateEtc::unavailable() const {
  if (::geteuid() != 0) return "a private /etc needs root (a mount namespace and an overlay)";
  RunOptions options;
  use(options);
  if (run("/bin/true", options).status != 0)
    return "cannot mount an overlay over /etc in a mount namespace here";
  return std::nullopt;
}

void PrivateEtc::put(const std::string& name, const std::string& text, unsigned mode) const {
  std::string codex = codexPath();
  struct stat st {};
  if (::lstat(codex.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(codex.c_str());
  if (!fs::exists(codex)) {
    fs::create_directories(codex);
#ifdef __linux__
    // Opaque: nothing of the machine's /etc/codex shows through.
    (void)::setxattr(codex.c_str(), "trusted.overlay.opaque", "y", 1, 0);
#endif
  }
  writeText(codexPath(name), text, mode);
}

std::optional<std::string> privateLibraryUnavailable() {
  if (::geteuid() != 0) return "a private /Library needs root (a mount namespace)";
  if (!fs::exists("/Library") && ::mkdir("/Library", 0755) != 0)
    return "no /Library to mount over, and none can be made";
  Scratch scratch;
  RunOptions options;
  options.privateLibrary = scratch.dir();
  if (run("/bin/true", options).status != 0) return "cannot bind a folder over /Library here";
  return std::nullopt;
}

std::string PrivateEtc::codexPath(const std::string& name) const {
  return dir_ + "/upper/codex" + (name.empty() ? "" : "/" + name);
}

RunResult run(const std::string& program, const RunOptions& options) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> envStrings;
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = options.argv0.value_or(program);
  std::vector<std::string> argStrings{argv0};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  if (!options.emptyArgv)
    for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.stdinData) {
      ::dup2(in[0], 0);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(out[1], 1);
    if (options.closedStdout) {
      int gone[2];
      if (::pipe(gone) == 0) {
        ::close(gone[0]);
        ::dup2(gone[1], 1);
        ::close(gone[1]);
      }
    }
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::umask(options.umask);
    if ((options.privateEtc || options.privateLibrary || options.ownFileSystem) &&
        !mountPrivateFolders(options))
      ::_exit(125);
    if (options.fileSizeLimit) {
      (void)::signal(SIGXFSZ, SIG_DFL);
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.uid) {
      if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.stdinData) {
    (void)::signal(SIGPIPE, SIG_IGN);
    std::string_view data = *options.stdinData;
    while (!data.empty()) {
      ssize_t n = ::write(in[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(in[1]);

  RunResult result;
  bool outOpen = true;
  bool errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(0, left.count())));
    if (ready == 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain(out[0], result.out, outOpen);
    if (fds[1].revents != 0) drain(err[0], result.err, errOpen);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult runInstaller(const RunOptions& options) {
  return run(options.program.value_or(kInstaller), options);
}

}  // namespace testing_support
