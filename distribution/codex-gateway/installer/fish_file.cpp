#include "fish_file.hpp"

#include <cerrno>

#include "constants.hpp"
#include "paths.hpp"

namespace installer {

std::string fishQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string fishUnquoted(std::string_view word) {
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::string(word);
  word = word.substr(1, word.size() - 2);
  std::string value;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\' && i + 1 < word.size()) ++i;
    value += word[i];
  }
  return value;
}

std::string fishExports(std::string_view baseURL, std::string_view key) {
  std::string text(kExportsMarker);
  text += "\nset -gx " + std::string(kBaseURLVar) + " " + fishQuote(baseURL) + "\n";
  text += "set -gx " + std::string(kAPIKeyVar) + " " + fishQuote(key) + "\n";
  return text;
}

Result<FileEdit> writeFishFile(System& system, const std::string& path, std::string_view baseURL,
                               std::string_view key) {
  FileEdit edit;
  edit.path = path;
  edit.folder = dirName(path);
  if (auto err = folderBlocked(system, edit.folder)) return {{}, err};
  auto current = system.readFile(path);
  if (current.ok()) {
    edit.old = current.value;
  } else if (current.error->code == EISDIR) {
    return {{}, systemError("open", path, EISDIR)};
  } else if (current.error->code != ENOENT) {
    return {{}, current.error};
  }
  edit.text.add(fishExports(baseURL, key));
  return {std::move(edit), std::nullopt};
}

FileEdit removeFishFile(const System& system, const std::string& path) {
  FileEdit edit;
  edit.path = path;
  // Only a file: what else stands there is the user's.
  edit.action =
      system.kind(path) == FileKind::regular ? FileEdit::Action::remove : FileEdit::Action::keep;
  edit.required = Required::no;
  return edit;
}

}  // namespace installer
