#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "startup.hpp"

namespace installer {

namespace {

// A descriptor 0, 1 or 2 that we inherited closed would otherwise be reused
// by the first file we open, and our messages would land in it.
void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

// A large file is read where it lies (real_system.cpp), and faults when
// another program cuts it short while the run reads it. Its pages are never
// read by us once the first file is written (writing from them fails
// instead), so the run has written nothing when this comes.
void fileCutShort(int /*signal*/) {
  static constexpr char kText[] =
      "error: a file changed while the installer read it; run it again\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  ::_exit(1);
}

}  // namespace

void prepareProcess() {
  openMissingStandardStreams();
  struct sigaction bus {};
  if (::sigaction(SIGBUS, nullptr, &bus) == 0 && bus.sa_handler != SIG_IGN) {
    bus.sa_handler = fileCutShort;
    (void)::sigaction(SIGBUS, &bus, nullptr);
  }
  // Write errors on our own output are ignored; a closed pipe must not stop
  // a half-done install. A SIGPIPE ignored here is reset for our children.
  (void)::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit must fail with its error, so that the
  // old bytes go back, rather than kill us half-way. Reset for our children.
  (void)::signal(SIGXFSZ, SIG_IGN);
}

CommandLine commandLine(int argc, char** argv) {
  CommandLine line;
  if (argc > 0 && argv[0] != nullptr) line.program = argv[0];
  for (int i = 1; i < argc; ++i) line.args.emplace_back(argv[i]);
  return line;
}

}  // namespace installer
