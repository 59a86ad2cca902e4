#include <windows.h>

#include <algorithm>
#include <string>

#include "output.hpp"
#include "windows_text.hpp"

// A console takes text as UTF-16, whatever its code page; pipes and files
// get the UTF-8 bytes as they are, with line feeds alone, as on the other
// systems.
namespace installer {

namespace {

void writeAll(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) != 0) {
    std::wstring shown = wide(text);
    std::wstring_view left = shown;
    while (!left.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 8192));
      if ((::WriteConsoleW(handle, left.data(), chunk, &n, nullptr) == 0) || n == 0) return;
      left.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    if ((::WriteFile(handle, text.data(), chunk, &n, nullptr) == 0) || n == 0) return;
    text.remove_prefix(n);
  }
}

// What the console gave in one read and the caller has not taken yet: a
// console hands out whole lines.
std::string& consoleLeft() {
  static std::string left;
  return left;
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }

long readStdin(char* into, size_t size) {
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  if (size == 0) return 0;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) == 0) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
    if (::ReadFile(handle, into, chunk, &n, nullptr) == 0)
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(n);
  }
  std::string& left = consoleLeft();
  if (left.empty()) {
    wchar_t buffer[1024];
    DWORD n = 0;
    if (::ReadConsoleW(handle, buffer, 1024, &n, nullptr) == 0) return -1;
    if (n == 0) return 0;
    std::wstring line(buffer, n);
    // Ctrl+Z at the start of a line is the console's end of input.
    if (line.rfind(L'\032', 0) == 0) return 0;
    std::string text = narrow(line);
    std::string lf;
    for (char c : text)
      if (c != '\r') lf += c;
    left = lf;
    if (left.empty()) return readStdin(into, size);
  }
  size_t n = std::min(size, left.size());
  left.copy(into, n);
  left.erase(0, n);
  return static_cast<long>(n);
}

}  // namespace installer
