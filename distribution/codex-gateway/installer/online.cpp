#include "online.hpp"

#include "text.hpp"

namespace installer {

namespace {

// A value in curl's configuration syntax: quoted, with the escapes its
// parser undoes. A line break must never end the value: what followed would
// be read as an option of its own.
std::string curlQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
    case '\\':
    case '"':
      out += '\\';
      out += c;
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      out += c;
    }
  }
  return out + "\"";
}

std::string modelsURL(std::string_view baseURL) { return std::string(baseURL) + "/models"; }

// curl's own words from "curl: (N) <message>", its first line, with the
// controls escaped: curl quotes a proxy variable it cannot use as it stands.
std::string curlMessage(const Finished& run) {
  std::string_view err = run.err;
  err = err.substr(0, err.find('\n'));
  if (startsWith(err, "curl: (")) {
    size_t close = err.find(") ");
    if (close != std::string_view::npos) return withControlsEscaped(err.substr(close + 2));
  }
  if (!err.empty()) return withControlsEscaped(err);
  return "curl: exit status " + std::to_string(run.status);
}

}  // namespace

std::string curlConfig(std::string_view baseURL, std::string_view key,
                       std::string_view nullDevice) {
  return "url = " + curlQuoted(modelsURL(baseURL)) +
         "\n"
         "header = " +
         curlQuoted("Authorization: Bearer " + std::string(key)) +
         "\n"
         "silent\n"
         "show-error\n"
         "max-time = 10\n"
         "output = " +
         curlQuoted(nullDevice) +
         "\n"
         "write-out = \"%{http_code}\"\n"
         // The URL as it stands: braces and brackets would make curl send
         // the key to every host of a list.
         "globoff\n";
}

GatewayAnswer askGateway(System& system, std::string_view baseURL, std::string_view key) {
  GatewayAnswer answer;
  // -q first: a ~/.curlrc could follow a redirect and take the key
  // elsewhere.
  Finished run = system.runReading("curl", {"-q", "--config", "-"},
                                   curlConfig(baseURL, key, system.nullDevice()));
  if (!run.started) return answer;
  if (run.status != 0) {
    answer.kind = GatewayAnswer::Kind::unreachable;
    answer.message = curlMessage(run);
    return answer;
  }
  answer.code = std::string(trim(run.out));
  if (answer.code.size() == 3 && answer.code[0] == '2')
    answer.kind = GatewayAnswer::Kind::takesKey;
  else if (answer.code == "401" || answer.code == "403")
    answer.kind = GatewayAnswer::Kind::refusesKey;
  else if (answer.code == "404")
    answer.kind = GatewayAnswer::Kind::listsNoModels;
  else
    answer.kind = GatewayAnswer::Kind::otherCode;
  return answer;
}

namespace {

// What stands in the way of Codex, in the words both the report and an
// install's error use; empty when nothing does.
std::string obstacle(const GatewayAnswer& answer, std::string_view baseURL) {
  std::string get = "GET " + modelsURL(baseURL);
  switch (answer.kind) {
  case GatewayAnswer::Kind::takesKey:
  case GatewayAnswer::Kind::listsNoModels:
    return "";
  case GatewayAnswer::Kind::refusesKey:
    return "the gateway refuses the tenant key (" + get + ": " + answer.code + ")";
  case GatewayAnswer::Kind::otherCode:
    return "the gateway answered " + get + " with " + answer.code;
  case GatewayAnswer::Kind::unreachable:
    return "the gateway at " + std::string(baseURL) + " could not be reached (" + answer.message +
           ")";
  case GatewayAnswer::Kind::notAsked:
    break;
  }
  return "could not ask the gateway: curl was not found";
}

}  // namespace

std::string onlineLine(const GatewayAnswer& answer, std::string_view baseURL) {
  switch (answer.kind) {
  case GatewayAnswer::Kind::takesKey:
    return "OK: the gateway takes the tenant key (GET " + modelsURL(baseURL) + ": " + answer.code +
           ").";
  case GatewayAnswer::Kind::listsNoModels:
    return "Note: the gateway lists no models (GET " + modelsURL(baseURL) +
           ": 404), so its answer says nothing of the key.";
  case GatewayAnswer::Kind::otherCode:
    return "FAIL: " + obstacle(answer, baseURL) + "; Codex may not work.";
  case GatewayAnswer::Kind::refusesKey:
  case GatewayAnswer::Kind::unreachable:
    break;
  case GatewayAnswer::Kind::notAsked:
    return "FAIL: " + obstacle(answer, baseURL) + ".";
  }
  return "FAIL: " + obstacle(answer, baseURL) + "; Codex will not work.";
}

MaybeError onlineRefusal(const GatewayAnswer& answer, std::string_view baseURL) {
  std::string why = obstacle(answer, baseURL);
  if (why.empty()) return std::nullopt;
  return Error(why);
}

}  // namespace installer
