#include <windows.h>

#include <atomic>

#include "echo.hpp"

// The console's echo of its input. A console outlives the processes that
// use it: one that ends with the echo off leaves the console so.
namespace installer {

namespace {

HANDLE input() { return ::GetStdHandle(STD_INPUT_HANDLE); }

// The mode to give back when Ctrl+C, Ctrl+Break or the console's closing
// ends the process during the prompt.
std::atomic<DWORD> modeToRestore{0};
std::atomic<bool> restoring{false};

BOOL WINAPI echoOnAndGo(DWORD /*event*/) {
  if (restoring.load()) ::SetConsoleMode(input(), modeToRestore.load());
  // Not handled: the process then ends as it would have.
  return FALSE;
}

}  // namespace

MaybeError setStdinEcho(bool on) {
  DWORD mode = 0;
  if (::GetConsoleMode(input(), &mode) == 0) return Error{"silent input unavailable"};
  mode = on ? mode | ENABLE_ECHO_INPUT : mode & ~DWORD{ENABLE_ECHO_INPUT};
  if (::SetConsoleMode(input(), mode) == 0) return Error{"silent input unavailable"};
  return std::nullopt;
}

struct HiddenInput::Saved {
  DWORD mode = 0;
};

HiddenInput::HiddenInput() : saved_(std::make_unique<Saved>()) {
  if (::GetConsoleMode(input(), &saved_->mode) == 0) return;
  modeToRestore = saved_->mode;
  restoring = true;
  ::SetConsoleCtrlHandler(echoOnAndGo, TRUE);
  active_ = !setStdinEcho(false);
  if (!active_) {
    restoring = false;
    ::SetConsoleCtrlHandler(echoOnAndGo, FALSE);
  }
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  ::SetConsoleMode(input(), saved_->mode);
  restoring = false;
  ::SetConsoleCtrlHandler(echoOnAndGo, FALSE);
}

}  // namespace installer
