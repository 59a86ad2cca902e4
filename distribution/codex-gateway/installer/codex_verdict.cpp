#include "codex_verdict.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace installer {

namespace {

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// Codex's reason for refusing: the detail where it gives one, else the
// message, as text.
std::string reasonOf(const nlohmann::json& error) {
  const nlohmann::json* detail = nullptr;
  if (auto data = error.find("data"); data != error.end() && data->is_object()) {
    if (auto found = data->find("detail"); found != data->end()) detail = &*found;
  }
  if (detail != nullptr && detail->is_string()) return firstLine(detail->get<std::string>());
  auto message = error.find("message");
  if (message == error.end()) return firstLine(error.dump());
  if (message->is_string()) return firstLine(message->get<std::string>());
  return firstLine(message->dump());
}

}  // namespace

std::string codexVerdictLine(const Bounded& answer) {
  auto note = [](const std::string& why) {
    return "Note: could not ask the Codex on PATH whether it loads this configuration (" + why +
           ").";
  };
  if (answer.timedOut) return note("no answer in " + std::to_string(kCodexAnswerSeconds) + " s");
  nlohmann::json reply = nlohmann::json::parse(firstLine(answer.out), nullptr, false);
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      return "FAIL: the Codex on PATH refuses this configuration (" +
             reasonOf(error->is_object() ? *error : nlohmann::json::object({{"message", *error}})) +
             "); Codex will not start.";
    }
  }
  if (answer.status != 0) return note("exit status " + std::to_string(answer.status));
  if (reply.is_object()) {
    if (auto version = reply.find("appServerVersion");
        version != reply.end() && version->is_string())
      return "OK: the Codex on PATH (" + version->get<std::string>() +
             ") loads this configuration.";
  }
  return note("its answer was not understood");
}

std::optional<std::string> askCodex(System& system) {
  Bounded answer = system.runBounded("codex", {"app-server", "--print-startup-config"},
                                     kCodexAnswerSeconds, kCodexAnswerBytes);
  if (!answer.started) return std::nullopt;
  return codexVerdictLine(answer);
}

}  // namespace installer
