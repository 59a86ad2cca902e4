// The standard streams. Write errors on standard output and standard
// error, a closed pipe included, are ignored: the run goes on and its
// status is unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace installer {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Up to `size` bytes of standard input, in UTF-8, as they come: how many,
// 0 at its end, -1 on an error. An interruption is tried again.
long readStdin(char* into, size_t size);

}  // namespace installer
