// Windows speaks UTF-16; the rest of the installer UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "system.hpp"

namespace installer {

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// A REG_SZ value of that text, as the registry stores it: UTF-16, and a
// terminating zero.
RegistryValue stringValue(std::string_view text);
// The text of a REG_SZ or REG_EXPAND_SZ value, up to its first zero; none
// for a value of another type.
std::optional<std::string> textOf(const RegistryValue& value);

}  // namespace installer
