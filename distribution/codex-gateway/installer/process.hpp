// Running another program by its bare name through PATH, with no shell: each
// argument reaches it as one argument. The program starts with an empty
// signal mask and the signal dispositions we were started with: what we
// ignore ourselves (SIGPIPE, SIGXFSZ) is not passed on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace installer {

// While it lives, SIGTERM, SIGINT and SIGHUP wait; they act when it ends.
// A fleet tool's timeout sends TERM before KILL: it must not land between
// the writes of a run. (Where there are no signals, the system's own
// interruptions wait the same way.)
class HeldSignals {
public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

private:
  struct Held;  // what the system needs to let them act again
  std::unique_ptr<Held> held_;
};

// Standard input, output and error on the null device; waits for the end;
// whether it could be started and how it ended are not looked at.
void runQuietly(const std::string& program, const std::vector<std::string>& args);

struct Collected {
  // Standard output and standard error together, in the order they arrived.
  std::string output;
  // "exit status N", "signal: <name>", or why the program could not start.
  MaybeError error;
};

// Standard input on the null device; waits for the end.
Collected runCollecting(const std::string& program, const std::vector<std::string>& args);

struct Finished {
  // False when the program could not be found or started.
  bool started = false;
  // Its exit status; -1 when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// Standard input a regular file with no name that holds `input` (without
// input, the null device); standard output and standard error kept apart.
// Not started when no such file can be made: a pipe could leave both of us
// waiting.
Finished runReading(const std::string& program, const std::vector<std::string>& args,
                    std::optional<std::string_view> input);

struct Bounded {
  bool started = false;
  bool timedOut = false;  // then it was killed, with its process group
  int status = -1;        // its exit status; 128 + the signal that ended it
  std::string out;        // its standard output, up to the bound
};

// Standard input on the null device, standard error read and dropped, its
// standard output kept up to `maxOutput` bytes (the rest read and dropped);
// the program killed with its process group after `seconds`. Once it has
// ended, its output is read until its first line is whole, for half a
// second at most (a helper it left may hold the output open); then its
// process group is ended, and on Linux everything it left below the run.
Bounded runBounded(const std::string& program, const std::vector<std::string>& args, int seconds,
                   size_t maxOutput);

// Whether PATH leads to an executable file of that name (PATH unset: the
// system's default search path).
bool foundInPath(std::string_view program);

// Standard input a regular file that holds `input`, read from its start and
// with no name (a pipe where no such file can be made); output and error on
// the null device; the variables in unsetVars taken out of its environment.
// A shell given /dev/stdin reads such a file in blocks, a pipe one byte at a
// time. Its exit status, or nothing when it could not be started or was
// killed.
std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                std::string_view input,
                                const std::vector<std::string_view>& unsetVars);

}  // namespace installer
