#include "echo.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace installer {

MaybeError setStdinEcho(bool on) {
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return Error{"silent input unavailable"};
  if (on)
    settings.c_lflag |= ECHO;
  else
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) return Error{"silent input unavailable"};
  return std::nullopt;
}

namespace {

// Only async-signal-safe calls. SA_RESETHAND has already put back the default
// action, so the raised signal ends the process once this handler returns.
extern "C" void echoOnAndDie(int sig) {
  (void)setStdinEcho(true);
  (void)::raise(sig);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

struct HiddenInput::Saved {
  struct sigaction previous[std::size(kSignals)] = {};
};

HiddenInput::HiddenInput() : saved_(std::make_unique<Saved>()) {
  auto& previous_ = saved_->previous;
  struct sigaction action {};
  action.sa_handler = echoOnAndDie;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);

  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &previous_[i]);
    if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
  }
  active_ = !setStdinEcho(false);
  if (!active_) {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  auto& previous_ = saved_->previous;
  (void)setStdinEcho(true);
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

}  // namespace installer
