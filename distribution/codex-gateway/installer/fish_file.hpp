// The file in fish's conf.d folder that exports the gateway settings to
// every fish. The whole file is ours.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "plan.hpp"
#include "system.hpp"

namespace installer {

// A value between apostrophes as fish reads it: a backslash and an
// apostrophe each take a backslash in front.
std::string fishQuote(std::string_view value);
// The value fish reads from what `set` is given: between apostrophes, the
// backslashes taken out; as it stands otherwise.
std::string fishUnquoted(std::string_view word);

// The file's text.
std::string fishExports(std::string_view baseURL, std::string_view key);

// The edit that writes the file, making its folders as needed.
[[nodiscard]] Result<FileEdit> writeFishFile(System& system, const std::string& path,
                                             std::string_view baseURL, std::string_view key);
// The edit that removes it; none when no file is there.
FileEdit removeFishFile(const System& system, const std::string& path);

}  // namespace installer
