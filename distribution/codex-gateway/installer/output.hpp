// Writing to standard output and standard error. Write errors, a closed
// pipe included, are ignored: the run goes on and its status is unchanged.
#pragma once

#include <string_view>

namespace installer {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace installer
