#include <vector>

#include "paths.hpp"

// Windows paths: either separator is read, a backslash is written, and a
// drive ("C:") or a share ("\\server\share") goes in front unchanged.
namespace installer {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

struct Split {
  std::string prefix;  // "C:", "\\server\share" or empty
  bool rooted = false;
  std::vector<std::string_view> parts;  // cleaned: no ".", no ".." but leading ones
};

Split split(std::string_view path) {
  Split out;
  size_t i = 0;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // \\server\share: both names belong to the root.
    i = 2;
    out.prefix = "\\\\";
    for (int names = 0; names < 2 && i < path.size(); ++names) {
      size_t end = i;
      while (end < path.size() && !isSeparator(path[end])) ++end;
      if (names == 1) out.prefix += '\\';
      out.prefix += path.substr(i, end - i);
      i = end;
      while (i < path.size() && isSeparator(path[i])) ++i;
    }
    out.rooted = true;
  } else {
    if (path.size() >= 2 && path[1] == ':') {
      out.prefix = std::string(path.substr(0, 2));
      i = 2;
    }
    if (i < path.size() && isSeparator(path[i])) out.rooted = true;
  }
  size_t dotdots = 0;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.parts.size() > dotdots) {
        out.parts.pop_back();
      } else if (!out.rooted) {
        out.parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    out.parts.push_back(part);
  }
  return out;
}

std::string joined(const Split& split, size_t count) {
  std::string out = split.prefix;
  // A share's root is written without the separator after it, a drive's
  // with it: "\\server\share", "C:\".
  bool share = split.prefix.size() >= 2 && split.prefix[0] == '\\';
  if (split.rooted && !share) out += '\\';
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 || (share && split.rooted)) out += '\\';
    out += split.parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  Split parts = split(path);
  return joined(parts, parts.parts.size());
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += part;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  Split parts = split(path);
  if (parts.parts.empty()) return joined(parts, 0);
  if (parts.parts.size() == 1 && !parts.rooted && parts.prefix.empty()) return ".";
  return joined(parts, parts.parts.size() - 1);
}

std::string baseName(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace installer
