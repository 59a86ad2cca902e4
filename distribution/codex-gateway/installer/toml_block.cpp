#include "toml_block.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "constants.hpp"
#include "text.hpp"
#include "toml_lines.hpp"

namespace installer {

namespace {

constexpr std::string_view kURLKey = "openai_base_url";
constexpr std::string_view kProviderKey = "model_provider";
constexpr std::string_view kBOM = "\xef\xbb\xbf";
constexpr std::string_view kNewline = "\n";

void skipBlanks(std::string_view& rest) {
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
}

bool isBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Takes one part of a key off the front of `rest`: bare, or in quotes
// without escapes, and not a longer part that begins with it.
bool takeKeyPart(std::string_view& rest, std::string_view part) {
  if (startsWith(rest, part) && (rest.size() == part.size() || !isBareKeyChar(rest[part.size()]))) {
    rest.remove_prefix(part.size());
    return true;
  }
  if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
  std::string_view inside = rest.substr(1);
  if (!startsWith(inside, part) || inside.size() <= part.size() || inside[part.size()] != rest[0])
    return false;
  rest.remove_prefix(part.size() + 2);
  return true;
}

// The key as a whole, each of its dotted parts bare or quoted, blanks around
// the dots, then "=": not a longer key that begins with it, nor one quoted
// whole with its dots inside.
bool setsKey(std::string_view trimmed, std::string_view key) {
  std::string_view rest = trimmed;
  for (size_t from = 0;;) {
    size_t dot = key.find('.', from);
    std::string_view part = key.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (!takeKeyPart(rest, part)) return false;
    skipBlanks(rest);
    if (dot == std::string_view::npos) break;
    if (rest.empty() || rest[0] != '.') return false;
    rest.remove_prefix(1);
    skipBlanks(rest);
    from = dot + 1;
  }
  return !rest.empty() && rest[0] == '=';
}

bool setsOneOf(std::string_view trimmed, const std::vector<std::string_view>& keys) {
  for (auto key : keys)
    if (setsKey(trimmed, key)) return true;
  return false;
}

// The lines a block of ours holds between its markers, in this shape or in
// the older one with openai_base_url alone, and those of its own keys.
bool isBlockLine(std::string_view trimmed, const std::vector<std::string_view>& own) {
  return startsWith(trimmed, kURLKey) || startsWith(trimmed, kProviderKey) ||
         trimmed == kCodexKeyFileComment || trimmed == kCodexKeyComment ||
         startsWith(trimmed, kCodexKeyPrefixComment) || setsOneOf(trimmed, own);
}

// Whether a line may be one that an edit changes, by its first byte: a
// comment or marker, a quoted key, the first letter of a key, or what may
// stand before them (blanks, a byte of a longer character). One look-up a
// line: most lines of a large file are passed over here.
class LineStarts {
public:
  explicit LineStarts(const BlockKeys& keys) {
    for (unsigned c = 0x80; c < may_.size(); ++c) may_[c] = true;
    for (unsigned char c : std::string_view(" \t\n\v\f\r#\"'om")) may_[c] = true;
    for (const auto* list : {&keys.disabled, &keys.own})
      for (auto key : *list)
        if (!key.empty()) may_[static_cast<unsigned char>(key[0])] = true;
  }
  bool mayChange(std::string_view line) const {
    return line.empty() || may_[static_cast<unsigned char>(line[0])];
  }

private:
  std::array<bool, 256> may_{};
};

// Whether an end marker follows, in plain TOML, once `lines` has read up to
// `from`. Remembers its answer: a later start marker gets the same one until
// the end marker it found is passed.
class EndMarkerAhead {
public:
  bool check(std::string_view text, size_t from, TomlLines lines) {
    if (known_ && (endAt_ == std::string_view::npos || from <= endAt_))
      return endAt_ != std::string_view::npos;
    known_ = true;
    endAt_ = std::string_view::npos;
    LineReader reader(text.substr(from));
    for (std::string_view line; reader.next(line);) {
      bool top = lines.atTop();
      lines.feed(line);
      if (top && trim(line) == kCodexEndMarker) {
        endAt_ = static_cast<size_t>(line.data() - text.data());
        break;
      }
    }
    return endAt_ != std::string_view::npos;
  }

private:
  bool known_ = false;
  size_t endAt_ = std::string_view::npos;
};

// Lines that install disabled, as uninstall meets them: each value (its
// first line and the lines it goes on over) is given back or left as it is.
class DisabledValues {
public:
  DisabledValues(const std::set<size_t>& leave, std::vector<size_t>& givenBack,
                 std::vector<size_t>& leftLines)
      : leave_(leave), givenBack_(givenBack), leftLines_(leftLines) {}

  // Whether `line`, number `number` of the text, is one; then `out` gets
  // it. `top`: the line begins in plain TOML, not inside a string.
  bool take(std::string_view line, size_t number, bool top, bool inTable, LineJoiner& out) {
    if (!top || !startsWith(line, kTomlDisabledPrefix)) {
      inValue_ = false;
      return false;
    }
    std::string_view original = line.substr(kTomlDisabledPrefix.size());
    if (!inValue_) {
      value_ = TomlLines();
      // Given back after a table header, the line would set a key of that
      // table, not the top-level one it was.
      giveBack_ = leave_.count(number) == 0 && !inTable;
      if (giveBack_) givenBack_.push_back(number);
    }
    value_.feed(original);
    inValue_ = !value_.atTop();
    if (giveBack_) {
      out.keep(original);
    } else {
      out.keep(line);
      // Where the user finds it in the file as written.
      leftLines_.push_back(out.lines());
    }
    return true;
  }

private:
  const std::set<size_t>& leave_;
  std::vector<size_t>& givenBack_;
  std::vector<size_t>& leftLines_;
  TomlLines value_;
  bool inValue_ = false;
  bool giveBack_ = false;
};

enum class Edit { install, uninstall };

struct EditResult {
  std::vector<size_t> givenBack;  // uninstall: values given back, by first line of the text
  std::vector<size_t> leftLines;  // uninstall: lines left disabled, numbered in the output
  bool hadBlock = false;          // a block of ours was there
};

EditResult editLines(std::string_view text, Edit edit, LineJoiner& out, const BlockKeys& keys,
                     const std::set<size_t>& leaveDisabled = {}) {
  EditResult result;
  const LineStarts starts(keys);
  TomlLines toml;
  EndMarkerAhead endAhead;
  DisabledValues disabled(leaveDisabled, result.givenBack, result.leftLines);
  bool inBlock = false;
  bool disabling = false;  // the value of a line just disabled goes on
  // Install puts one empty line after the block; uninstall takes it with the
  // block when the block begins the file, so that the file is as it was.
  // Only a real empty line: the end of a file that was the block alone is
  // its final line break, which stays.
  bool dropEmptyLine = false;
  bool blockBeganFile = false;
  // What install leaves after the block starts with no empty line.
  auto keep = [&](std::string_view line) {
    if (edit == Edit::uninstall || !line.empty() || out.any()) out.keep(line);
  };
  auto endsWithLineFeed = [&](std::string_view line) {
    return line.data() + line.size() < text.data() + text.size();
  };
  LineReader reader(text);
  size_t number = 0;
  for (std::string_view line; reader.next(line);) {
    ++number;
    bool top = toml.atTop();
    bool topLevel = !toml.inTable();
    toml.feed(line);
    if (std::exchange(dropEmptyLine, false) && line.empty() && endsWithLineFeed(line)) continue;
    if (edit == Edit::uninstall && disabled.take(line, number, top, !topLevel, out)) continue;
    if (disabling) {
      out.keepInserting(line, 0, kTomlDisabledPrefix);
      disabling = !toml.atTop();
      continue;
    }
    if (!top || !starts.mayChange(line)) {
      keep(line);
      continue;
    }
    auto trimmed = trim(line);
    if (trimmed == kCodexStartMarker) {
      size_t next = static_cast<size_t>(line.data() - text.data()) + line.size() + 1;
      if (!inBlock && next <= text.size() && endAhead.check(text, next, toml)) {
        inBlock = result.hadBlock = true;
        blockBeganFile = number == 1;
      }
      continue;
    }
    if (trimmed == kCodexEndMarker) {
      dropEmptyLine = edit == Edit::uninstall && inBlock && blockBeganFile;
      inBlock = blockBeganFile = false;
      continue;
    }
    // Other lines in the block are someone else's, and get the same rules
    // as those outside it.
    if (inBlock && isBlockLine(trimmed, keys.own)) continue;
    if (edit == Edit::install && topLevel && setsOneOf(trimmed, keys.disabled)) {
      out.keepInserting(line, 0, kTomlDisabledPrefix);
      disabling = !toml.atTop();
      continue;
    }
    keep(line);
  }
  return result;
}

// Every line that an edit changes holds one of these, or the last part of
// a key it disables (whatever quotes its parts are in); a text without any
// is kept whole, with no need to read it line by line. A block's own keys
// count only between its markers.
bool mayNeedEditing(std::string_view text, const BlockKeys& keys) {
  if (containsAnyOf(text, {kURLKey, kProviderKey, kMarkerName})) return true;
  for (auto key : keys.disabled) {
    std::string_view last = key.substr(key.rfind('.') + 1);
    if (last != kURLKey && last != kProviderKey && contains(text, last)) return true;
  }
  return false;
}

std::string_view withoutBOM(std::string_view text) {
  return startsWith(text, kBOM) ? text.substr(kBOM.size()) : text;
}

}  // namespace

std::string gatewayProviderLines(std::string_view baseURL, const KeyCommand& command) {
  std::string provider = "model_providers." + std::string(kProviderID) + ".";
  // Codex runs the command for the key, and again after a 401: a new key
  // reaches every running Codex, and no environment is needed.
  std::string args;
  for (const auto& arg : command.args) args += (args.empty() ? "" : ", ") + doubleQuoted(arg);
  return "model_provider = \"" + std::string(kProviderID) + "\"\n" + provider + "name = \"" +
         std::string(kProviderName) + "\"\n" + provider + "base_url = " + doubleQuoted(baseURL) +
         "\n" + provider + "auth.command = " + doubleQuoted(command.program) + "\n" + provider +
         "auth.args = [" + args + "]\n" + provider + "wire_api = \"responses\"\n";
}

NewText installTomlBlock(std::string_view text, std::string block, const BlockKeys& keys) {
  NewText out;
  std::string_view body = withoutBOM(text);
  out.keep(text.substr(0, text.size() - body.size()));
  out.add(std::move(block));
  if (!mayNeedEditing(body, keys)) {
    std::string_view rest = body.substr(std::min(body.find_first_not_of('\n'), body.size()));
    if (!rest.empty()) out.keep(kNewline);
    out.keep(rest);
    return out;
  }
  LineJoiner joiner(out, kNewline);
  editLines(body, Edit::install, joiner, keys);
  return out;
}

StrippedConfig stripTomlBlock(std::string_view text, const std::vector<std::string_view>& ownKeys,
                              const std::set<size_t>& leaveDisabled) {
  StrippedConfig stripped;
  std::string_view body = withoutBOM(text);
  stripped.text.keep(text.substr(0, text.size() - body.size()));
  const BlockKeys keys{{}, ownKeys};
  if (!mayNeedEditing(body, keys)) {
    stripped.text.keep(body);
    return stripped;
  }
  LineJoiner joiner(stripped.text, {});
  EditResult result = editLines(body, Edit::uninstall, joiner, keys, leaveDisabled);
  stripped.givenBack = std::move(result.givenBack);
  stripped.leftDisabled = std::move(result.leftLines);
  stripped.hadBlock = result.hadBlock;
  return stripped;
}

Result<StrippedConfig> stripTomlBlockGivingBack(
    std::string_view text, const std::vector<std::string_view>& ownKeys,
    const std::function<MaybeError(const NewText&)>& check) {
  StrippedConfig stripped = stripTomlBlock(text, ownKeys);
  MaybeError err = check(stripped.text);
  if (err && !stripped.givenBack.empty()) {
    std::set<size_t> leave(stripped.givenBack.begin(), stripped.givenBack.end());
    for (size_t line : stripped.givenBack) {
      leave.erase(line);
      if (check(stripTomlBlock(text, ownKeys, leave).text)) leave.insert(line);
    }
    stripped = stripTomlBlock(text, ownKeys, leave);
    err = check(stripped.text);
  }
  if (err) return {{}, err};
  return {std::move(stripped), std::nullopt};
}

}  // namespace installer
