// Dialogs through osascript's `display dialog`.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// A dialog with a text field that starts with defaultAnswer; Cancel or a
// dialog that cannot be shown is an error.
Result<std::string> promptGUI(std::string_view prompt, std::string_view defaultAnswer);

// A dialog with an empty, hidden text field.
Result<std::string> promptSecretGUI(std::string_view prompt);

// A message dialog with one OK button, the stop icon when isError is set.
// When it cannot be shown, the message goes to standard error instead.
void notifyGUI(std::string_view title, std::string_view message, bool isError);

// Runs one line of AppleScript and returns what osascript printed.
Result<std::string> runOSA(std::string_view script);

// The text as an AppleScript string literal, quotes included.
std::string osaQuote(std::string_view text);

// The typed answer out of what osascript printed for a dialog.
std::string parseOSAText(std::string_view output);

}  // namespace installer
