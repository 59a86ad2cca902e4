#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace installer {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path, which must stay
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {"", Error("$HOME is not defined")};
  return {home, std::nullopt};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isNotExist(const Error& error) { return error.code == ENOENT; }

namespace {

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data at offset; returns 0 or the errno of the failure, and
// counts what reached the file.
int writeAllAt(int fd, std::string_view data, off_t offset, size_t& written) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
    written += static_cast<size_t>(n);
  }
  return 0;
}

// Reads the rest of fd straight into out; returns 0 or the errno of the
// failure.
int readAll(int fd, std::string& out) {
  struct stat st {};
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<size_t>(st.st_size);
  size_t got = out.size();
  out.resize(got + std::max<size_t>(expected + 1, 65536));
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(got);
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY);
  if (fd < 0) return {"", systemError("open", path, errno)};
  std::string data;
  int err = readAll(fd, data);
  ::close(fd);
  if (err != 0) return {"", systemError("read", path, err)};
  return {std::move(data), std::nullopt};
}

MaybeError writeFileInPlace(const std::string& path, std::string_view data, mode_t mode,
                            std::optional<std::string_view> previous) {
  // Read access is only needed to keep the previous bytes for a restore; a
  // file we may write but not read is still written.
  int fd = openRetrying(path, previous ? O_WRONLY | O_CREAT : O_RDWR | O_CREAT, mode);
  bool canRestore = fd >= 0;
  if (fd < 0 && errno == EACCES && !previous) fd = openRetrying(path, O_WRONLY | O_CREAT, mode);
  if (fd < 0) return systemError("open", path, errno);
  std::string readBack;
  if (!previous) {
    if (canRestore && readAll(fd, readBack) == 0)
      previous = readBack;
    else
      canRestore = false;
  }

  // The new bytes go over the old ones and the file is cut to length after:
  // a write that fails then has only the prefix it overwrote to put back,
  // and putting it back writes nowhere that writing did not just succeed.
  // Bytes that stay the same are not written again: stripping a block from
  // the end of a large file writes only its end.
  size_t same = 0;
  if (canRestore) {
    size_t common = std::min(data.size(), previous->size());
    constexpr size_t kBlock = 4096;
    while (same + kBlock <= common &&
           std::memcmp(data.data() + same, previous->data() + same, kBlock) == 0)
      same += kBlock;
    while (same < common && data[same] == (*previous)[same]) ++same;
  }
  size_t written = 0;
  int err = writeAllAt(fd, data.substr(same), static_cast<off_t>(same), written);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (err != 0 && canRestore) {
    size_t restored = 0;
    writeAllAt(fd, previous->substr(std::min(same, previous->size()), written),
               static_cast<off_t>(same), restored);
    (void)::ftruncate(fd, static_cast<off_t>(previous->size()));
  }
  ::close(fd);
  if (err != 0) return systemError("write", path, err);
  return std::nullopt;
}

MaybeError appendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = openRetrying(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (fd < 0) return systemError("open", path, errno);
  struct stat st {};
  bool knownSize = ::fstat(fd, &st) == 0;
  int err = 0;
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err != 0 && knownSize) (void)::ftruncate(fd, st.st_size);
  ::close(fd);
  if (err != 0) return systemError("write", path, err);
  return std::nullopt;
}

MaybeError makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return systemError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in between; a directory is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return systemError("mkdir", path, err);
  }
  return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return std::nullopt;
}

}  // namespace installer
