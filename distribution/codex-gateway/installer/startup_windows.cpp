// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "startup.hpp"
#include "windows_text.hpp"

namespace installer {

void prepareProcess() {
  // A drive without its disk is an error of the run's, not a dialog that
  // waits for someone to answer it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// The command line as the system holds it, in UTF-16: argv would have it in
// the code page of the console, losing what that cannot show.
CommandLine commandLine(int /*argc*/, char** /*argv*/) {
  CommandLine line;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return line;
  if (count > 0) line.program = narrow(args[0]);
  for (int i = 1; i < count; ++i) line.args.push_back(narrow(args[i]));
  ::LocalFree(args);
  return line;
}

}  // namespace installer
