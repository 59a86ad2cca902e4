// The terminal's echo of standard input.
#pragma once

#include <memory>

#include "error.hpp"

namespace installer {

// Sets or clears the echo and leaves every other terminal setting alone;
// "silent input unavailable" when standard input is no terminal.
MaybeError setStdinEcho(bool on);

// Echo off for its lifetime. While it lasts, SIGINT, SIGTERM, SIGHUP and
// SIGQUIT switch the echo back on and then end the process by that same
// signal; a signal inherited as ignored stays ignored.
class HiddenInput {
public:
  HiddenInput();
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // False when the echo could not be switched off; nothing was changed.
  bool active() const { return active_; }

private:
  struct Saved;  // the handlers (or settings) it replaced
  std::unique_ptr<Saved> saved_;
  bool active_ = false;
};

}  // namespace installer
