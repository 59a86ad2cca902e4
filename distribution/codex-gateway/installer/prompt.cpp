#include "prompt.hpp"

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
    if (readStdin(&c, 1) <= 0) return answer;
    answer += c;
    if (c == '\n') return answer;
  }
}

// Where the line break goes that the terminal did not echo for the user's
// Enter: after the question, or, where no question stands on standard
// output (which may carry a report of its own, -json), with the errors.
enum class EnterShown { withQuestion, withErrors };

std::string readHidden(EnterShown where) {
  HiddenInput hidden;
  std::string answer = readAnswer();
  if (hidden.active()) where == EnterShown::withQuestion ? writeStdout("\n") : writeStderr("\n");
  return std::string(trim(answer));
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
  return readHidden(EnterShown::withQuestion);
}

std::string readSecretLine() { return readHidden(EnterShown::withErrors); }

}  // namespace installer
