#include "prompt.hpp"

#include <unistd.h>

#include <cerrno>

#include "echo.hpp"
#include "output.hpp"
#include "text.hpp"

namespace installer {

namespace {

// One byte at a time, so that nothing past the line feed is taken from the
// input: answers piped in one a line reach their own prompts.
std::string readAnswer() {
  std::string answer;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;
    answer += c;
    if (c == '\n') return answer;
  }
}

}  // namespace

std::string prompt(std::string_view label, std::string_view defaultAnswer) {
  std::string question(label);
  if (!defaultAnswer.empty()) question += " [" + std::string(defaultAnswer) + "]";
  writeStdout(question + ": ");
  std::string answer(trim(readAnswer()));
  return answer.empty() ? std::string(defaultAnswer) : answer;
}

std::string promptSecret(std::string_view label) {
  writeStdout(std::string(label) + ": ");
  return readSecretLine();
}

std::string readSecretLine() {
  HiddenInput hidden;
  std::string answer = readAnswer();
  // The terminal did not echo the user's Enter.
  if (hidden.active()) writeStdout("\n");
  return std::string(trim(answer));
}

}  // namespace installer
