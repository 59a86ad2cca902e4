// -dry-run: what a run's plan would change, shown before anything is
// written, as unified diffs (difflib's and GNU diff's format, without
// dates), the tenant key never shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"
#include "system.hpp"

namespace installer {

// A unified diff of two texts under their names, three lines of context;
// empty when they are the same. `/dev/null` names a file made or removed.
std::string unifiedDiff(std::string_view before, std::string_view after,
                        const std::string& fromName, const std::string& toName);

// The same, each line of the texts in it masked as `masked` masks it.
std::string maskedDiff(std::string_view before, std::string_view after, const std::string& fromName,
                       const std::string& toName, const std::vector<std::string>& keys);

// The keys a text holds, to be shown masked: the word after each
// OPENAI_API_KEY= of a line (an export, an assignment, an alias's command)
// and the value of fish's set lines.
void keysIn(std::string_view text, std::vector<std::string>& keys);

// Every occurrence of each key, as it stands or as a shell or fish quotes
// it, written as its kind alone (sk_vorl_…, sk-proj-…, sk-…, else …), and
// every word that begins with sk_vorl_ written as sk_vorl_….
std::string masked(std::string text, const std::vector<std::string>& keys);

// The diff of each edit that changes its file, in the plan's order, every
// key masked: those given (the run's, the key file's) and those the files'
// OPENAI_API_KEY lines hold now.
std::string planDiff(System& system, const std::vector<FileEdit>& edits,
                     std::vector<std::string> keys);

// The line that ends a dry run.
inline constexpr std::string_view kNothingWritten = "Nothing was written (-dry-run).\n";

}  // namespace installer
