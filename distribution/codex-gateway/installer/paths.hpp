// Paths, built and cleaned lexically: no tilde and no variable is expanded.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace installer {

// "//" collapses, "." vanishes, ".." removes the component before it, a
// trailing slash goes.
std::string cleanPath(std::string_view path);
// Joins the non-empty components with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string dirName(std::string_view path);
// The last component as it stands: what follows the last separator.
std::string baseName(std::string_view path);

}  // namespace installer
