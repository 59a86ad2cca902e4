// The exports block in the user's shell startup file.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// .zshrc, .bashrc or .profile in the home directory, chosen afresh from
// SHELL and from which of them exist.
std::string shellRC(std::string_view home);

// Replaces the exports block: every recognised line goes, a new block is
// appended.
MaybeError writeExports(const std::string& path, std::string_view baseURL, std::string_view key);

// Removes every recognised line; a missing file is left missing.
MaybeError stripExports(const std::string& path);

struct RCValues {
  std::string baseURL;
  std::string key;
  bool found = false;
};

RCValues readFromRC(const std::string& path);

// The pure pieces of the above, on a file's text.
std::string exportsBlock(std::string_view baseURL, std::string_view key);
std::string stripExportLines(std::string_view text);
RCValues exportsFrom(std::string_view text);
std::string shellQuote(std::string_view value);

}  // namespace installer
