// What the tests share: scratch folders, files, and runs of the built
// installer with an environment made from scratch.
#pragma once

#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the temporary folder, removed with everything in it.
class Scratch {
public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& relative) const { return dir_ + "/" + relative; }

private:
  std::string dir_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0644);
unsigned fileMode(const std::string& path);
bool exists(const std::string& path);

// Every entry below dir with its kind, mode and contents, one a line.
std::string snapshot(const std::string& dir);

using Env = std::map<std::string, std::string>;

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  Env env;
  std::optional<std::string> stdinData;  // through a pipe; else the null device
  std::optional<rlim_t> fileSizeLimit;   // RLIMIT_FSIZE, SIGXFSZ at its default
  std::optional<std::string> argv0;
  bool emptyArgv = false;
  bool closedStdout = false;           // a pipe whose reader has gone
  std::optional<unsigned> uid;         // run as this user (and group of the same number)
  std::optional<std::string> program;  // for runInstaller: a copy of the installer
  int timeoutSeconds = 60;             // then the program is killed
  mode_t umask = 022;
  // A folder of PrivateEtc's: the run sees an /etc of its own.
  std::optional<std::string> privateEtc;
  // A folder the run sees as /Library, in a mount namespace of its own
  // (see privateLibraryUnavailable).
  std::optional<std::string> privateLibrary;
  // A folder the run sees with an empty file system of its own mounted on
  // it (a tmpfs), in a mount namespace of its own. Linux, as root only.
  std::optional<std::string> ownFileSystem;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

RunResult run(const std::string& program, const RunOptions& options);
RunResult runInstaller(const RunOptions& options);

// An /etc of the tests' own for the runs that read or write the machine's
// Codex files (/etc/codex): an overlay over the real /etc, mounted in a
// mount namespace of the run alone, whose changes land in a scratch folder
// and never in the machine's /etc. /etc/codex starts out missing, whatever
// the machine has there. Linux, as root only.
class PrivateEtc {
public:
  explicit PrivateEtc(const std::string& dir);
  // Why runs cannot have a private /etc here; nothing when they can.
  std::optional<std::string> unavailable() const;
  // Puts a file into /etc/codex as the runs see it.
  void put(const std::string& name, const std::string& text, unsigned mode = 0644) const;
  // Where a file of /etc/codex that the runs see is, from outside.
  std::string codexPath(const std::string& name = "") const;
  void use(RunOptions& options) const { options.privateEtc = dir_; }

private:
  std::string dir_;
};

// Why runs cannot see a folder of the tests' as /Library here; nothing when
// they can. Linux, as root only: an empty /Library is made once where the
// machine has none, as the mount point.
std::optional<std::string> privateLibraryUnavailable();

// File permissions do not hold root back: when the tests run as root, the
// folder is handed to the unprivileged user and runs go out as that user,
// with a copy of the installer in the folder, wherever the build lies.
void runUnprivileged(RunOptions& options, const std::string& dir);

// HOME, PATH with the stand-ins first, SHELL=/bin/bash, LANG=C.UTF-8.
Env installerEnv(const std::string& home, const std::string& logDir = "");

// Python 3 running a script of the test's with these arguments, PATH the
// system's alone.
RunResult runPython(const std::string& script, const std::vector<std::string>& args);

// The fields of a text of NUL-terminated fields.
std::vector<std::string> splitFields(const std::string& text);

// The calls the stand-ins logged, in order, each as its arguments with the
// program's name first.
std::vector<std::vector<std::string>> loggedCalls(const std::string& logDir);

extern const char* const kInstaller;
extern const char* const kStandIns;

}  // namespace testing_support
