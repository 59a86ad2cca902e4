#include "dry_run.hpp"

#include <algorithm>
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

void addLine(std::string& out, char mark, const std::string& line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view before, std::string_view after,
                        const std::string& fromName, const std::string& toName) {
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
      addLine(out, type == dtl::SES_ADD ? '+' : type == dtl::SES_DELETE ? '-' : ' ', ses[k].first);
    }
    i = end;
  }
  return out;
}

void keysIn(std::string_view text, std::vector<std::string>& keys) {
  constexpr std::string_view kAssigned = "OPENAI_API_KEY=";
  constexpr std::string_view kFish = "set -gx OPENAI_API_KEY ";
  LineReader lines(text);
  for (std::string_view line; lines.next(line);) {
    std::string value;
    if (size_t at = line.find(kAssigned); at != std::string_view::npos) {
      value = exportsFrom("export OPENAI_API_KEY=" +
                          std::string(trim(line.substr(at + kAssigned.size()))))
                  .key;
    } else if (size_t fish = line.find(kFish); fish != std::string_view::npos) {
      value = fishUnquoted(trim(line.substr(fish + kFish.size())));
    }
    if (!value.empty()) keys.push_back(value);
  }
}

std::string masked(std::string text, const std::vector<std::string>& keys) {
  std::vector<std::string> forms;
  for (const auto& key : keys) {
    if (key.empty()) continue;
    forms.push_back(key);
    std::string shell = shellQuote(key);
    forms.push_back(shell.substr(1, shell.size() - 2));
    std::string fish = fishQuote(key);
    forms.push_back(fish.substr(1, fish.size() - 2));
  }
  // The longest first, so that no part of a key is left around a shorter one.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  const std::string shown = std::string(kKeyPrefix) + "\u2026";
  for (const auto& form : forms) {
    for (size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + shown.size()))
      text.replace(at, form.size(), shown);
  }
  // And whatever else looks like a tenant key, as an earlier install's
  // launch agent held it.
  for (size_t at = text.find(kKeyPrefix); at != std::string::npos;
       at = text.find(kKeyPrefix, at + shown.size())) {
    size_t end = text.find_first_of(" \t\n'\"`<>\\;&|(),", at);
    if (end == std::string::npos) end = text.size();
    text.replace(at, end - at, shown);
  }
  return text;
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
      auto current = system.readFile(edit.path);
      if (!current.ok()) continue;  // nothing there to remove
      one.before = std::string(current.value->view());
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
    std::string diff = unifiedDiff(one.before, one.after, one.made ? "/dev/null" : path,
                                   one.removed ? "/dev/null" : path);
    if (diff.empty() && one.made) diff = "--- /dev/null\n+++ " + path + "\n";  // an empty file
    if (diff.empty() && one.edit->changesMode())
      diff = "--- " + path + "\n+++ " + path + "\nmode " + octalMode(*one.edit->oldMode) + " -> " +
             octalMode(*one.edit->resetMode) + "\n";
    out += diff;
  }
  return masked(std::move(out), keys);
}

}  // namespace installer
