#include "windows_text.hpp"

#include <windows.h>

#include <cstring>

namespace installer {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

RegistryValue stringValue(std::string_view text) {
  std::wstring data = wide(text);
  RegistryValue value{REG_SZ, std::string((data.size() + 1) * sizeof(wchar_t), '\0')};
  std::memcpy(value.data.data(), data.data(), data.size() * sizeof(wchar_t));
  return value;
}

std::optional<std::string> textOf(const RegistryValue& value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::nullopt;
  std::wstring data(value.data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(data.data(), value.data.data(), data.size() * sizeof(wchar_t));
  return narrow(std::wstring_view(data).substr(0, data.find(L'\0')));
}

}  // namespace installer
