// What the Windows tests need of another process, under Wine as on Windows:
//   win-helper hold-lock DIR         holds the installer's lock on DIR until
//                                    its standard input ends ("locked" once
//                                    it holds it)
//   win-helper leave-child SECONDS   starts a copy of itself that keeps the
//                                    same standard output and sleeps, prints
//                                    "answered" and ends at once
//   win-helper sleep SECONDS
//   win-helper cat                   copies standard input to standard
//                                    output, and standard error gets "err"
//   win-helper acl PATH...           each path's owner and access list (SDDL)
//   win-helper run DIR PROGRAM ARG...  runs PROGRAM in DIR with each argument
//                                    quoted as Codex quotes it (Rust's
//                                    standard library on Windows), passing its
//                                    status on
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>

#include "real_system.hpp"
#include "windows_text.hpp"

using namespace installer;

namespace {

// Rust's std::process::Command on Windows: an argument is quoted when it is
// empty or holds a space or a tab; a quotation mark gets a backslash in
// front (and the backslashes before it doubled), whether or not it is
// quoted.
void appendRustArg(std::wstring& line, const std::wstring& arg) {
  bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
  if (!line.empty()) line += L' ';
  if (quote) line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') line.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    line.append(backslashes, L'\\');
    line += L'"';
  }
}

int runLikeCodex(const std::wstring& dir, int count, wchar_t** args) {
  std::wstring line;
  for (int i = 0; i < count; ++i) appendRustArg(line, args[i]);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &info,
                       &process) == 0) {
    (void)std::fprintf(stderr, "win-helper: cannot start: error %lu\n", ::GetLastError());
    return 127;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}

int printAccess(int count, wchar_t** paths) {
  int status = 0;
  for (int i = 0; i < count; ++i) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD err = ::GetNamedSecurityInfoW(paths[i], SE_FILE_OBJECT, what, nullptr, nullptr, nullptr,
                                        nullptr, &descriptor);
    wchar_t* text = nullptr;
    if (err != ERROR_SUCCESS || (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                                     descriptor, SDDL_REVISION_1, what, &text, nullptr) == 0)) {
      (void)std::printf("%s: error %lu\n", narrow(paths[i]).c_str(), err);
      status = 1;
      continue;
    }
    (void)std::printf("%s: %s\n", narrow(paths[i]).c_str(), narrow(text).c_str());
    ::LocalFree(text);
    ::LocalFree(descriptor);
  }
  return status;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"hold-lock" && argc == 3) {
    RealSystem system;
    auto held = system.lock(narrow(argv[2]), narrow(argv[2]));
    if (!held.ok()) return 1;
    (void)std::printf("locked\n");
    (void)std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
  }
  if (what == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::stoi(argv[2])) * 1000);
    return 0;
  }
  if (what == L"leave-child" && argc == 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[2];
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                         &process) == 0)
      return 1;
    (void)std::printf("answered\n");
    return 0;
  }
  if (what == L"cat") {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
      (void)std::fwrite(buffer, 1, n, stdout);
    (void)std::fprintf(stderr, "err");
    return 3;
  }
  if (what == L"acl") return printAccess(argc - 2, argv + 2);
  if (what == L"run" && argc >= 4) return runLikeCodex(argv[2], argc - 3, argv + 3);
  (void)std::fprintf(stderr, "usage: win-helper hold-lock|leave-child|sleep|acl|run ...\n");
  return 2;
}
