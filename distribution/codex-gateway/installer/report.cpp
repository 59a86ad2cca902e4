#include "report.hpp"

#include <nlohmann/json.hpp>

#include "constants.hpp"
#include "text.hpp"

namespace installer {

namespace {

Level levelOf(std::string_view line) {
  if (startsWith(line, "OK: ")) return Level::ok;
  if (startsWith(line, "FAIL: ")) return Level::fail;
  if (startsWith(line, "Note: ")) return Level::note;
  return Level::none;
}

std::string_view levelName(Level level) {
  switch (level) {
  case Level::ok:
    return "OK";
  case Level::fail:
    return "FAIL";
  case Level::note:
    return "Note";
  case Level::none:
    break;
  }
  return "";
}

// Shown as the lines are: a script prints these too.
nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return withControlsEscaped(*text);
}

}  // namespace

void Report::add(std::string_view line) {
  // What a line holds of a file, the environment or another program must
  // not write to the terminal of root running -verify -user.
  std::string shown = withControlsEscaped(line);
  Level level = levelOf(shown);
  if (level == Level::fail) status = 1;
  lines.push_back({level, std::move(shown)});
}

std::string Report::text() const {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i].text;
  }
  return joined;
}

std::string reportJSON(const Report& report, const std::optional<std::string>& home) {
  // In the order a reader of the object expects: what made it, the verdict,
  // what was checked, why.
  nlohmann::ordered_json object;
  object["version"] = std::string(kVersion);
  object["status"] = report.status == 0 ? "ok" : "fail";
  object["home"] = textOrNull(home);
  object["gateway"] = textOrNull(report.baseURL);
  auto& lines = object["lines"] = nlohmann::ordered_json::array();
  for (const auto& line : report.lines)
    lines.push_back({{"level", levelName(line.level)}, {"text", line.text}});
  // A byte that is not UTF-8 must not stop the report: it is replaced
  // rather than thrown over.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace installer
