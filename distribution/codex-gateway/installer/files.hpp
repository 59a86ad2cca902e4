// Paths and whole-file reading and writing. Files are rewritten in place so
// that they keep their inode, owner, mode and links; a write that fails puts
// back what was there before.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace installer {

// Lexical cleaning: "//" collapses, "." vanishes, ".." removes the component
// before it, a trailing slash goes.
std::string cleanPath(std::string_view path);
// Joins the non-empty components with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string dirName(std::string_view path);

// The value of HOME; "$HOME is not defined" when it is empty or unset.
Result<std::string> homeDir();

// Follows symbolic links; a lookup that fails counts as absent.
bool pathExists(const std::string& path);
bool dirExists(const std::string& path);

bool isNotExist(const Error& error);

Result<std::string> readFile(const std::string& path);

// Rewrites the whole file in place, creating it with `mode` when absent.
// When the write fails, the previous bytes are put back before the write's
// error is returned. A caller that has just read the file passes what it
// read as `previous`, so that the file is not held in memory twice.
MaybeError writeFileInPlace(const std::string& path, std::string_view data, mode_t mode,
                            std::optional<std::string_view> previous = std::nullopt);

// Appends in one write, creating the file with `mode` when absent; a write
// that fails part-way is cut back to the size the file had.
MaybeError appendFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its missing parents with `mode`.
MaybeError makeDirs(const std::string& path, mode_t mode);

MaybeError removeFile(const std::string& path);

}  // namespace installer
