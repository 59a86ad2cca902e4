#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "handle_windows.hpp"
#include "process.hpp"
#include "text.hpp"
#include "windows_text.hpp"

// Programs on Windows: found through PATH with PATHEXT (npm installs
// codex.cmd), never in the current folder; each argument quoted by the
// Microsoft C rules, which the programs' own runtime undoes; a batch file
// run by cmd.exe; a bounded run's whole tree in a job object.
namespace installer {

namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environment(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool endsWithNoCase(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() &&
         ::CompareStringOrdinal(text.c_str() + text.size() - end.size(),
                                static_cast<int>(end.size()), end.c_str(),
                                static_cast<int>(end.size()), TRUE) == CSTR_EQUAL;
}

// The program's file: a path as given, else the first folder of PATH that
// holds it with one of PATHEXT's extensions (or as named, when its name
// already ends with one).
std::optional<std::wstring> findProgram(std::string_view program) {
  std::wstring name = wide(program);
  std::wstring exts = environment(L"PATHEXT");
  std::vector<std::wstring> extensions = splitList(exts.empty() ? L".COM;.EXE;.BAT;.CMD" : exts);
  bool hasExtension =
      std::any_of(extensions.begin(), extensions.end(),
                  [&](const std::wstring& ext) { return endsWithNoCase(name, ext); });
  auto candidates = [&](const std::wstring& base) {
    std::vector<std::wstring> out;
    if (hasExtension) out.push_back(base);
    for (const auto& ext : extensions) out.push_back(base + ext);
    return out;
  };
  if (name.find_first_of(L"\\/") != std::wstring::npos) {
    for (const auto& candidate : candidates(name))
      if (isFile(candidate)) return candidate;
    return std::nullopt;
  }
  for (std::wstring dir : splitList(environment(L"PATH"))) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& candidate : candidates(dir + name))
      if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Who reads the command line: the program's C runtime, or cmd.exe for a
// batch file, where an unquoted & in a folder's name (C:\R&D\npm) split
// the command in two and ran neither.
enum class ReadBy { program, cmd };

// One argument as the Microsoft C runtime reads it back; cmd.exe's own
// special characters are quoted too where it reads the line.
std::wstring quoted(const std::wstring& arg, ReadBy reader = ReadBy::program) {
  const wchar_t* special = reader == ReadBy::cmd ? L" \t\"&|<>^(),;=" : L" \t\"";
  if (!arg.empty() && arg.find_first_of(special) == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT size = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, size) + L"\\" + name;
}

struct Launch {
  std::wstring application;
  std::wstring commandLine;
};

// A batch file runs in cmd.exe, without the AutoRun commands of the
// user's registry (/d); the outer quotes go (/s), the program's stay.
Launch launchOf(const std::wstring& path, const std::vector<std::string>& args) {
  bool batch = endsWithNoCase(path, L".cmd") || endsWithNoCase(path, L".bat");
  ReadBy reader = batch ? ReadBy::cmd : ReadBy::program;
  std::wstring line = quoted(path, reader);
  for (const auto& arg : args) line += L" " + quoted(wide(arg), reader);
  if (batch) {
    std::wstring cmd = systemProgram(L"cmd.exe");
    return {cmd, quoted(cmd) + L" /d /s /c \"" + line + L"\""};
  }
  return {path, line};
}

Handle nullDevice(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
}

// A pipe whose child end is inherited and whose own end is not.
struct Pipe {
  Handle ours;
  Handle theirs;
};

std::optional<Pipe> pipeTo(bool childWrites) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, &inherit, 0) == 0) return std::nullopt;
  Pipe pipe{Handle(childWrites ? read : write), Handle(childWrites ? write : read)};
  ::SetHandleInformation(pipe.ours.get(), HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

struct Started {
  Handle process;
  bool ok = false;
};

Started start(const std::string& program, const std::vector<std::string>& args, HANDLE in,
              HANDLE out, HANDLE err, HANDLE job = nullptr) {
  Started started;
  auto path = findProgram(program);
  if (!path) return started;
  Launch launch = launchOf(*path, args);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = in;
  info.hStdOutput = out;
  info.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring line = launch.commandLine;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job != nullptr ? CREATE_SUSPENDED : 0);
  if (::CreateProcessW(launch.application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                       nullptr, nullptr, &info, &process) == 0)
    return started;
  Handle thread(process.hThread);
  started.process = Handle(process.hProcess);
  if (job != nullptr) {
    if (::AssignProcessToJobObject(job, process.hProcess) == 0) {
      ::TerminateProcess(process.hProcess, 1);
      started.process.reset();
      return started;
    }
    ::ResumeThread(process.hThread);
  }
  started.ok = true;
  return started;
}

int exitCode(HANDLE process) {
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) == 0) return -1;
  return static_cast<int>(code);
}

// Reads a stream to its end on a thread of its own, so that neither of a
// child's streams fills while we wait on the other; keeps up to `keep`
// bytes.
class Reader {
public:
  Reader(Handle from, std::string* into, size_t keep)
      : from_(std::move(from)), into_(into), keep_(keep), thread_([this] { run(); }) {}
  ~Reader() { join(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

private:
  void run() {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if ((::ReadFile(from_.get(), buffer, sizeof buffer, &n, nullptr) == 0) || n == 0) break;
      if (into_ != nullptr && into_->size() < keep_)
        into_->append(buffer, std::min<size_t>(n, keep_ - into_->size()));
    }
  }
  Handle from_;
  std::string* into_;
  size_t keep_;
  std::thread thread_;
};

// Feeds the input on a thread of its own: a child that stops reading
// leaves nobody waiting.
class Feeder {
public:
  Feeder(Handle to, std::string input)
      : to_(std::move(to)), input_(std::move(input)), thread_([this] { run(); }) {}
  ~Feeder() {
    if (thread_.joinable()) thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

private:
  void run() {
    std::string_view left = input_;
    while (!left.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
      if (::WriteFile(to_.get(), left.data(), chunk, &n, nullptr) == 0) break;
      left.remove_prefix(n);
    }
    to_.reset();
  }
  Handle to_;
  std::string input_;
  std::thread thread_;
};

// Ctrl+C, Ctrl+Break and the console's closing, held while a run writes:
// the first that came acts once it is over, as it would have.
std::atomic<int> heldDepth{0};
std::atomic<int> heldEvent{-1};
HANDLE heldOver = nullptr;

BOOL WINAPI holdEvent(DWORD event) {
  if (heldDepth.load() == 0) return FALSE;
  int none = -1;
  heldEvent.compare_exchange_strong(none, static_cast<int>(event));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console gives a handler of a closing window a few seconds, and
  // ends the process when it returns.
  if (heldOver != nullptr) ::WaitForSingleObject(heldOver, 4500);
  return FALSE;
}

}  // namespace

struct HeldSignals::Held {};

HeldSignals::HeldSignals() : held_(std::make_unique<Held>()) {
  if (heldDepth.fetch_add(1) == 0) {
    if (heldOver == nullptr) heldOver = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (heldOver != nullptr) ::ResetEvent(heldOver);
    ::SetConsoleCtrlHandler(holdEvent, TRUE);
  }
}

HeldSignals::~HeldSignals() {
  if (heldDepth.fetch_sub(1) != 1) return;
  if (heldOver != nullptr) ::SetEvent(heldOver);
  ::SetConsoleCtrlHandler(holdEvent, FALSE);
  int event = heldEvent.exchange(-1);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void runQuietly(const std::string& program, const std::vector<std::string>& args) {
  Handle in = nullDevice(false);
  Handle out = nullDevice(true);
  Started child = start(program, args, in.get(), out.get(), out.get());
  if (child.ok) ::WaitForSingleObject(child.process.get(), INFINITE);
}

Collected runCollecting(const std::string& program, const std::vector<std::string>& args) {
  Collected result;
  auto pipe = pipeTo(true);
  if (!pipe) {
    result.error = Error("pipe " + program + ": the system made none");
    return result;
  }
  Handle in = nullDevice(false);
  Started child = start(program, args, in.get(), pipe->theirs.get(), pipe->theirs.get());
  pipe->theirs.reset();
  if (!child.ok) {
    result.error = systemError("exec", program, ENOENT);
    return result;
  }
  Reader reader(std::move(pipe->ours), &result.output, SIZE_MAX);
  ::WaitForSingleObject(child.process.get(), INFINITE);
  reader.join();
  int code = exitCode(child.process.get());
  if (code != 0) result.error = Error{"exit status " + std::to_string(code)};
  return result;
}

std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input,
                                const std::vector<std::string_view>& /*unsetVars*/) {
  auto pipe = pipeTo(false);
  if (!pipe) return std::nullopt;
  Handle out = nullDevice(true);
  Started child = start(program, args, pipe->theirs.get(), out.get(), out.get());
  pipe->theirs.reset();
  if (!child.ok) return std::nullopt;
  {
    Feeder feeder(std::move(pipe->ours), std::string(input));
    ::WaitForSingleObject(child.process.get(), INFINITE);
  }
  return exitCode(child.process.get());
}

Finished runReading(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::string_view> input) {
  // Standard input is a pipe fed by a thread of ours: no file on the disk
  // ever holds what it carries (curl's configuration holds the key).
  Finished result;
  auto out = pipeTo(true);
  auto err = pipeTo(true);
  std::optional<Pipe> in;
  Handle none;
  if (input) {
    in = pipeTo(false);
    if (!in) return result;
  } else {
    none = nullDevice(false);
  }
  if (!out || !err) return result;
  Started child = start(program, args, input ? in->theirs.get() : none.get(), out->theirs.get(),
                        err->theirs.get());
  out->theirs.reset();
  err->theirs.reset();
  if (in) in->theirs.reset();
  if (!child.ok) return result;
  result.started = true;
  {
    std::optional<Feeder> feeder;
    if (in) feeder.emplace(std::move(in->ours), std::string(*input));
    Reader outReader(std::move(out->ours), &result.out, SIZE_MAX);
    Reader errReader(std::move(err->ours), &result.err, SIZE_MAX);
    ::WaitForSingleObject(child.process.get(), INFINITE);
  }
  result.status = exitCode(child.process.get());
  return result;
}

Bounded runBounded(const std::string& program, const std::vector<std::string>& args, int seconds,
                   size_t maxOutput) {
  Bounded result;
  if (!findProgram(program)) return result;
  // Everything the program starts is in the job, and goes with it.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return result;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  auto out = pipeTo(true);
  auto err = pipeTo(true);
  if (!out || !err) return result;
  Handle in = nullDevice(false);
  Started child = start(program, args, in.get(), out->theirs.get(), err->theirs.get(), job.get());
  out->theirs.reset();
  err->theirs.reset();
  if (!child.ok) return result;
  result.started = true;
  Reader outReader(std::move(out->ours), &result.out, maxOutput);
  Reader errReader(std::move(err->ours), nullptr, 0);
  DWORD waited = ::WaitForSingleObject(child.process.get(), static_cast<DWORD>(seconds) * 1000);
  if (waited != WAIT_OBJECT_0) result.timedOut = true;
  // What it left running holds its streams open: the job ends it, so that
  // its answer is taken when it is whole.
  ::TerminateJobObject(job.get(), 1);
  outReader.join();
  errReader.join();
  if (!result.timedOut) result.status = exitCode(child.process.get());
  return result;
}

bool foundInPath(std::string_view program) { return findProgram(program).has_value(); }

}  // namespace installer
