// Questions on the terminal: the prompt on standard output, the answer one
// line of standard input.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// Returns the trimmed answer, or defaultAnswer as passed when it is empty.
std::string prompt(std::string_view label, std::string_view defaultAnswer);

// Returns the trimmed answer, read with the echo off where standard input is
// a terminal.
std::string promptSecret(std::string_view label);

// The first line of standard input, trimmed, read as promptSecret reads its
// answer but without a question.
std::string readSecretLine();

}  // namespace installer
