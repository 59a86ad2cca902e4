/*
 * Builds `display dialog` scripts, has osascript run them and reads the typed answer out of what
 * it printed. Both prompts go through askThroughDialog, which hands a failed run back as it is and
 * otherwise lets parseOSAText cut out the answer. Caller text enters these scripts only through
 * osaQuote, since a bare quote would end the AppleScript literal early.
 */
#include "gui_darwin.hpp"

#include "output.hpp"
#include "process.hpp"
#include "text.hpp"

namespace installer {

std::string osaQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // One pass over the input, so a backslash added here is not escaped again: the two characters
    // \" become the four characters \\\".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string parseOSAText(std::string_view output) {
  constexpr std::string_view kLabel = "text returned:";
  size_t at = output.find(kLabel);
  if (at == std::string_view::npos) return std::string(trim(output));
  std::string_view rest = output.substr(at + kLabel.size());
  // Without a comma, find gives npos and substr keeps the whole rest. A typed comma ends the
  // answer, so "a,b" comes back as "a".
  rest = rest.substr(0, rest.find(','));
  return std::string(trim(rest));
}

Result<std::string> runOSA(std::string_view script) {
  Collected run = runCollecting("osascript", {"-e", std::string(script)});
  if (!run.error) return {std::move(run.output), std::nullopt};
  auto cause = std::make_shared<const Error>(*run.error);
  // The output joins the message because osascript's own explanation, such as a cancelled dialog,
  // is in there and not in the exit status.
  std::string message = "osascript: " + cause->message + " (" + std::string(trim(run.output)) + ")";
  return {"", Error{std::move(message), 0, cause}};
}

namespace {

Result<std::string> askThroughDialog(const std::string& script) {
  auto run = runOSA(script);
  if (!run.ok()) return run;
  return {parseOSAText(run.value), std::nullopt};
}

}  // namespace

Result<std::string> promptGUI(std::string_view prompt, std::string_view defaultAnswer) {
  return askThroughDialog("display dialog " + osaQuote(prompt) + " default answer " +
                          osaQuote(defaultAnswer) +
                          " buttons {\"Cancel\",\"OK\"} default button \"OK\" with title "
                          "\"vorl Codex Gateway\"");
}

Result<std::string> promptSecretGUI(std::string_view prompt) {
  return askThroughDialog("display dialog " + osaQuote(prompt) +
                          " default answer \"\" with hidden answer buttons "
                          "{\"Cancel\",\"OK\"} default button \"OK\" with title "
                          "\"vorl Codex Gateway\"");
}

void notifyGUI(std::string_view title, std::string_view message, bool isError) {
  auto run = runOSA("display dialog " + osaQuote(message) +
                    " buttons {\"OK\"} default button \"OK\" with title " + osaQuote(title) +
                    " with icon " + (isError ? "stop" : "note"));
  // Over SSH or without osascript the user would otherwise learn nothing.
  if (!run.ok()) writeStderr(std::string(message) + "\n");
}

}  // namespace installer
