// What the process sets up for itself before anything else, and its
// command line, as the system it runs on gives them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace installer {

// Standard streams, signals and the like, set up once at the start.
void prepareProcess();

struct CommandLine {
  // The name it was started by; none for an empty argument vector.
  std::optional<std::string> program;
  // What follows the name, in UTF-8.
  std::vector<std::string> args;
};

CommandLine commandLine(int argc, char** argv);

}  // namespace installer
