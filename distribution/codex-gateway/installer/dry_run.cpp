#include "dry_run.hpp"

#include <algorithm>
#include <cctype>
// dtl's headers include <iostream> for printers this file does not use.
// Before GCC 13, that include alone has every start of the program set up
// the standard streams and their locales: a tenth of a millisecond or more,
// a tenth of a -verify. Its guard is set here instead, and the one name dtl
// takes from it declared as <iostream> declares it.
#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE < 13 && !defined(_GLIBCXX_IOSTREAM)
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
namespace std {              // NOLINT(cert-dcl58-cpp)
extern ostream cout;
}  // namespace std
#endif
#include <dtl/dtl.hpp>

#include "constants.hpp"
#include "fish_file.hpp"
#include "shell_rc.hpp"
#include "text.hpp"

namespace installer {

namespace {

constexpr long long kContext = 3;

// The lines of a text, each with its line end: a last line without one
// differs from the same line with one.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

// "start,count" as diff writes it: the count only when it is not 1, and
// for an empty range the line before it.
std::string range(long long first, long long count) {
  if (count == 1) return std::to_string(first);
  return std::to_string(count == 0 ? first - 1 : first) + "," + std::to_string(count);
}

// How a key is shown: its kind, never a byte of its own.
std::string shownKey(std::string_view key) {
  for (std::string_view kind : {kKeyPrefix, std::string_view("sk-proj-"), std::string_view("sk-")})
    if (startsWith(key, kind)) return std::string(kind) + "\u2026";
  return "\u2026";
}

// Each key as it stands, as a shell and as fish quote it, and how it is
// shown.
struct KeyForm {
  std::string text, shown;
};

std::vector<KeyForm> keyForms(const std::vector<std::string>& keys) {
  std::vector<KeyForm> forms;
  for (const auto& key : keys) {
    if (key.empty()) continue;
    std::string shown = shownKey(key);
    forms.push_back({key, shown});
    std::string shell = shellQuote(key);
    forms.push_back({shell.substr(1, shell.size() - 2), shown});
    std::string fish = fishQuote(key);
    forms.push_back({fish.substr(1, fish.size() - 2), shown});
  }
  // The longest first, so that no part of a key is left around a shorter one.
  std::stable_sort(forms.begin(), forms.end(), [](const KeyForm& x, const KeyForm& y) {
    return x.text.size() > y.text.size();
  });
  return forms;
}

std::string maskedWith(std::string text, const std::vector<KeyForm>& forms) {
  // A key stands as a word of its own: the dummy key of a local model,
  // `OPENAI_API_KEY=x`, masked inside words too, left not one path or URL
  // of the diffs whole (~/.code…/config.toml). A tenant key inside a word
  // is still caught by its prefix, below.
  auto inWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  };
  for (const auto& form : forms) {
    for (size_t at = text.find(form.text); at != std::string::npos;) {
      size_t end = at + form.text.size();
      if ((at > 0 && inWord(text[at - 1])) || (end < text.size() && inWord(text[end]))) {
        at = text.find(form.text, at + 1);
        continue;
      }
      text.replace(at, form.text.size(), form.shown);
      at = text.find(form.text, at + form.shown.size());
    }
  }
  // And whatever else looks like a tenant key, as an earlier install's
  // launch agent held it, or the first bytes of the key in config.toml's
  // comment.
  const std::string shown = std::string(kKeyPrefix) + "\u2026";
  for (size_t at = text.find(kKeyPrefix); at != std::string::npos;
       at = text.find(kKeyPrefix, at + shown.size())) {
    size_t end = text.find_first_of(" \t\n'\"`<>\\;&|(),", at);
    if (end == std::string::npos) end = text.size();
    text.replace(at, end - at, shown);
  }
  return text;
}

void addLine(std::string& out, char mark, const std::string& text,
             const std::vector<KeyForm>* keys) {
  // Only the lines of the files: a key such as "1" would turn the names
  // and the hunks' line numbers into the mask too.
  std::string line = keys != nullptr ? maskedWith(text, *keys) : text;
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

std::string diffOf(std::string_view before, std::string_view after, const std::string& fromName,
                   const std::string& toName, const std::vector<KeyForm>* keys) {
  if (before == after) return "";
  std::vector<std::string> a = linesOf(before);
  std::vector<std::string> b = linesOf(after);
  dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
  if (a.size() + b.size() > 20000) diff.onHuge();
  diff.compose();
  auto ses = diff.getSes().getSequence();
  // Within each run of changes the old lines first, as diff shows them.
  for (auto run = ses.begin(); run != ses.end();) {
    auto end = std::find_if(run, ses.end(),
                            [](const auto& step) { return step.second.type == dtl::SES_COMMON; });
    std::stable_partition(run, end,
                          [](const auto& step) { return step.second.type == dtl::SES_DELETE; });
    run = end == ses.end() ? end : end + 1;
  }
  const long long n = static_cast<long long>(ses.size());

  // Where the old and the new text stand before each step of the script.
  std::vector<long long> oldAt(ses.size() + 1);
  std::vector<long long> newAt(ses.size() + 1);
  for (long long i = 0; i < n; ++i) {
    auto type = ses[static_cast<size_t>(i)].second.type;
    oldAt[static_cast<size_t>(i) + 1] =
        oldAt[static_cast<size_t>(i)] + (type != dtl::SES_ADD ? 1 : 0);
    newAt[static_cast<size_t>(i) + 1] =
        newAt[static_cast<size_t>(i)] + (type != dtl::SES_DELETE ? 1 : 0);
  }
  std::string out = "--- " + fromName + "\n+++ " + toName + "\n";
  long long i = 0;
  while (i < n) {
    while (i < n && ses[static_cast<size_t>(i)].second.type == dtl::SES_COMMON) ++i;
    if (i == n) break;
    // A hunk: the changes from here, and those that follow within twice
    // the context, with the context around them.
    long long start = std::max(0LL, i - kContext);
    long long last = i;
    for (long long j = i; j < n; ++j) {
      if (ses[static_cast<size_t>(j)].second.type == dtl::SES_COMMON) continue;
      if (j - last > 2 * kContext) break;
      last = j;
    }
    long long end = std::min(n, last + 1 + kContext);
    auto s = static_cast<size_t>(start);
    auto e = static_cast<size_t>(end);
    out += "@@ -" + range(oldAt[s] + 1, oldAt[e] - oldAt[s]) + " +" +
           range(newAt[s] + 1, newAt[e] - newAt[s]) + " @@\n";
    for (size_t k = s; k < e; ++k) {
      auto type = ses[k].second.type;
      addLine(out,
              type == dtl::SES_ADD      ? '+'
              : type == dtl::SES_DELETE ? '-'
                                        : ' ',
              ses[k].first, keys);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string unifiedDiff(std::string_view before, std::string_view after,
                        const std::string& fromName, const std::string& toName) {
  return diffOf(before, after, fromName, toName, nullptr);
}

std::string maskedDiff(std::string_view before, std::string_view after, const std::string& fromName,
                       const std::string& toName, const std::vector<std::string>& keys) {
  std::vector<KeyForm> forms = keyForms(keys);
  return diffOf(before, after, fromName, toName, &forms);
}

namespace {

// The value that follows OPENAI_API_KEY= at the start of `rest`: the word
// it starts, so that the rest of the line (an alias's command, a comment)
// shows as it stands. A quoted one runs to its closing quote (the quotes
// shown), a single-quoted one through the '\'' a shell quote puts for an
// apostrophe; else up to a blank, a quote or a shell operator.
std::string assignedKey(std::string_view rest) {
  if (rest.empty()) return "";
  char quote = rest[0];
  if (quote == '"') {
    size_t close = rest.find('"', 1);
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  if (quote == '\'') {
    size_t close = rest.find('\'', 1);
    while (close != std::string_view::npos && rest.substr(close, 4) == "'\\''")
      close = rest.find('\'', close + 4);
    std::string word(rest.substr(0, close == std::string_view::npos ? close : close + 1));
    if (close == std::string_view::npos) return word.substr(1);
    return exportsFrom("export OPENAI_API_KEY=" + word).key;
  }
  return std::string(rest.substr(0, rest.find_first_of(" \t'\";&|()<>")));
}

// A value with no letter or digit is no key: the "$" that starts a command
// substitution, `$(pass show openai)`, whose word ends at the parenthesis.
// Masked, every "$" of the diff showed as the mask.
bool mayBeKey(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void keysIn(std::string_view text, std::vector<std::string>& keys) {
  constexpr std::string_view kName = "OPENAI_API_KEY";
  constexpr std::string_view kFish = "set -gx OPENAI_API_KEY ";
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    for (size_t at = line.find(kName); at != std::string_view::npos;
         at = line.find(kName, at + kName.size())) {
      std::string_view rest = line.substr(at + kName.size());
      auto skipBlanks = [&rest] {
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      };
      // Also as TOML writes it, an MCP server's env in config.toml:
      // `OPENAI_API_KEY = "sk-…"`, the name maybe quoted. Only there are
      // the blanks after the = passed over: `OPENAI_API_KEY= codex` runs
      // codex with an empty key.
      size_t before = rest.size();
      if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) rest.remove_prefix(1);
      skipBlanks();
      if (rest.empty() || rest[0] != '=') continue;
      bool spaced = rest.size() != before;
      rest.remove_prefix(1);
      if (spaced) skipBlanks();
      std::string value = assignedKey(rest);
      if (mayBeKey(value)) keys.push_back(value);
    }
    if (size_t fish = line.find(kFish); fish != std::string_view::npos) {
      std::string value = fishUnquoted(trim(line.substr(fish + kFish.size())));
      if (mayBeKey(value)) keys.push_back(value);
    }
  }
}

std::string masked(std::string text, const std::vector<std::string>& keys) {
  return maskedWith(std::move(text), keyForms(keys));
}

std::string planDiff(System& system, const std::vector<FileEdit>& edits,
                     std::vector<std::string> keys) {
  struct Shown {
    const FileEdit* edit;
    std::string before, after;
    bool made, removed;
  };
  std::vector<Shown> shown;
  for (const auto& edit : edits) {
    if (edit.leftAlone) {
      shown.push_back({&edit, "", "", false, false});
      continue;
    }
    if (edit.path.empty() || edit.changesNothing()) continue;
    Shown one{&edit, edit.old ? std::string(edit.old->view()) : "", "", edit.old == nullptr, false};
    switch (edit.action) {
    case FileEdit::Action::keep:
      one.after = one.before;
      break;
    case FileEdit::Action::rewrite:
      one.after = edit.text.str();
      break;
    case FileEdit::Action::append:
      one.after = one.before + edit.text.str();
      break;
    case FileEdit::Action::remove: {
      Bytes current = edit.old;
      if (current == nullptr) {
        auto read = system.readFile(edit.path);
        if (!read.ok()) continue;  // nothing there to remove
        current = read.value;
      }
      one.before = std::string(current->view());
      one.made = false;
      one.removed = true;
      break;
    }
    }
    keysIn(one.before, keys);
    shown.push_back(std::move(one));
  }
  std::string out;
  for (const auto& one : shown) {
    const std::string& path = one.edit->path;
    if (one.edit->leftAlone) {
      out += leftAloneLine(path) + "\n";
      continue;
    }
    std::string diff = maskedDiff(one.before, one.after, one.made ? "/dev/null" : path,
                                  one.removed ? "/dev/null" : path, keys);
    if (diff.empty() && one.made) diff = "--- /dev/null\n+++ " + path + "\n";  // an empty file
    if (diff.empty() && one.edit->changesMode())
      diff = "--- " + path + "\n+++ " + path + "\n" +
             system.accessChange(path, *one.edit->oldMode, *one.edit->resetMode) + "\n";
    out += diff;
  }
  return out;
}

}  // namespace installer
