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

bool isFalse(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && !found->get<bool>();
}

bool isNone(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == "none";
}

// The names Codex 0.169.0 and 0.177.4 print under
// configRequirements.requirements; a value that is null is set by no
// requirement, and not off.
OtherHosts otherHostsOf(const nlohmann::json& reply) {
  auto config = reply.find("configRequirements");
  if (config == reply.end() || !config->is_object()) return OtherHosts::unreported;
  auto required = config->find("requirements");
  if (required == config->end()) return OtherHosts::unreported;
  if (required->is_null()) return OtherHosts::noRequirement;
  if (!required->is_object() || !required->contains("featureRequirements") ||
      !required->contains("checkForUpdateOnStartup"))
    return OtherHosts::unreported;
  const nlohmann::json& features = (*required)["featureRequirements"];
  auto otel = required->find("otel");
  bool off = features.is_object() && isFalse(features, "plugins") &&
             isFalse(*required, "checkForUpdateOnStartup") && otel != required->end() &&
             otel->is_object() && isNone(*otel, "exporter") && isNone(*otel, "metrics_exporter") &&
             isNone(*otel, "trace_exporter");
  return off ? OtherHosts::off : OtherHosts::on;
}

}  // namespace

CodexVerdict codexVerdict(const Bounded& answer) {
  auto note = [](const std::string& why) {
    return CodexVerdict{
        "Note: could not ask the Codex on PATH whether it loads this configuration (" + why + ").",
        false, OtherHosts::unreported};
  };
  if (answer.timedOut) return note("no answer in " + std::to_string(kCodexAnswerSeconds) + " s");
  nlohmann::json reply = nlohmann::json::parse(firstLine(answer.out), nullptr, false);
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      return {"FAIL: the Codex on PATH refuses this configuration (" +
                  reasonOf(error->is_object() ? *error
                                              : nlohmann::json::object({{"message", *error}})) +
                  "); Codex will not start.",
              false, OtherHosts::unreported};
    }
  }
  if (answer.status != 0) return note("exit status " + std::to_string(answer.status));
  if (reply.is_object()) {
    if (auto version = reply.find("appServerVersion");
        version != reply.end() && version->is_string())
      return {
          "OK: the Codex on PATH (" + version->get<std::string>() + ") loads this configuration.",
          true, otherHostsOf(reply)};
  }
  return note("its answer was not understood");
}

std::string otherHostsLine(OtherHosts otherHosts, HeldToGateway held) {
  switch (otherHosts) {
  case OtherHosts::off:
    return "OK: Codex's telemetry, plugins and update checks are off for every user: it reaches "
           "no host but its model provider's.";
  case OtherHosts::unreported:
    return "Note: the Codex on PATH does not say whether its telemetry, plugins and update checks "
           "are off.";
  case OtherHosts::on:
    if (held == HeldToGateway::yes)
      return "FAIL: Codex still sends telemetry and fetches plugins and updates from hosts other "
             "than the gateway; run -enforce again.";
    break;
  case OtherHosts::noRequirement:
    break;
  }
  return "Note: Codex also reaches ab.chatgpt.com (telemetry), github.com, api.github.com and "
         "chatgpt.com (plugins, updates); -enforce turns that off for every user of this machine.";
}

std::optional<CodexVerdict> askCodex(System& system) {
  Bounded answer = system.runBounded("codex", {"app-server", "--print-startup-config"},
                                     kCodexAnswerSeconds, kCodexAnswerBytes);
  if (!answer.started) return std::nullopt;
  return codexVerdict(answer);
}

}  // namespace installer
