#include "real_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "fd.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace installer {

namespace {

// Permission bits as the system calls take them (a narrower type on macOS).
mode_t posixMode(FileMode mode) { return static_cast<mode_t>(mode & 07777); }

Fd openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Opened without blocking, so that a FIFO or a device in the file's place is
// refused instead of waited on.
// `found` gets what the file's lookup found.
Result<Fd> openRegular(const std::string& path, int flags, mode_t mode = 0,
                       struct stat* found = nullptr) {
  Fd fd = openRetrying(path, flags | O_NONBLOCK, mode);
  if (!fd) return {Fd(), systemError("open", path, errno)};
  struct stat own {};
  struct stat& st = found != nullptr ? *found : own;
  if (::fstat(fd.get(), &st) != 0) return {Fd(), systemError("stat", path, errno)};
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return {Fd(), Error("open " + path + ": not a regular file")};
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return {std::move(fd), std::nullopt};
}

// The path with every link on the way followed; none when it cannot be
// found.
std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The folder that holds a path's last entry, as the kernel finds it: every
// link on the way followed. None when it cannot be found.
std::optional<std::string> physicalFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  return realPath(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

std::string lastEntry(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The path a link leads to, one hop: a relative target is read from the
// folder the link really lies in, never joined to the link's path as text.
std::optional<std::string> oneHop(const std::string& path, const struct stat& st) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  if (target[0] == '/') return target;
  auto folder = physicalFolder(path);
  if (!folder) return std::nullopt;
  return *folder + "/" + target;
}

// Where a chain of links ends; at most 40 links, as the kernel allows. The
// end of a chain is named from its real folder, so that what is made beside
// it and the folder flushed are where the file lies.
std::string followLinks(std::string path) {
  bool followed = false;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    auto next = oneHop(path, st);
    if (!next) break;
    path = *next;
    followed = true;
  }
  if (!followed) return path;
  auto folder = physicalFolder(path);
  if (!folder) return path;
  return joinPath({*folder, lastEntry(path)});
}

// A link that the kernel's protected_symlinks would not follow for root: in
// a sticky folder that others may write, owned neither by root nor by the
// folder's owner.
bool plantedLink(const std::string& path, const struct stat& link) {
  if (!S_ISLNK(link.st_mode) || link.st_uid == 0) return false;
  auto folder = physicalFolder(path);
  struct stat dir {};
  if (!folder || ::stat(folder->c_str(), &dir) != 0) return false;
  bool othersWrite = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return (dir.st_mode & S_ISVTX) != 0 && othersWrite && link.st_uid != dir.st_uid;
}

struct Created {
  Fd fd;
  std::string path;  // what a failed write removes: the link's target for a link
};

// A file that must not exist yet. A link to nothing (a dotfile manager's,
// before its target is made) gets the file made at its end; O_EXCL there
// still refuses anything that is in the way.
Result<Created> createNew(const std::string& path, int flags, mode_t mode) {
  auto opened = openRegular(path, flags | O_CREAT | O_EXCL, mode);
  if (opened.ok() || opened.error->code != EEXIST) {
    MaybeError err = opened.error;
    return {Created{std::move(opened.value), path}, err};
  }
  std::string target = followLinks(path);
  if (target == path) return {Created{}, opened.error};
  auto made = openRegular(target, flags | O_CREAT | O_EXCL, mode);
  if (!made.ok()) return {Created{}, systemError("open", path, made.error->code)};
  return {Created{std::move(made.value), target}, std::nullopt};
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

// How many leading bytes of text the file already holds. A piece that is a
// view of the old text at its own offset is the same without a look.
size_t sameLeadingBytes(const NewText& text, std::string_view old) {
  size_t same = 0;
  for (auto piece : text.pieces()) {
    if (same >= old.size()) break;
    if (piece.data() == old.data() + same) {
      same += piece.size();
      continue;
    }
    size_t n = std::min(piece.size(), old.size() - same);
    size_t k = 0;
    constexpr size_t kBlock = 4096;
    while (k + kBlock <= n && std::memcmp(piece.data() + k, old.data() + same + k, kBlock) == 0)
      k += kBlock;
    while (k < n && piece[k] == old[same + k]) ++k;
    same += k;
    if (k < piece.size()) break;
  }
  return std::min(same, old.size());
}

// Writes the text from byte `from` on, in large writes; small pieces are
// gathered first. Pieces of `old`, when it is a view of a file, go from the
// view to the kernel as they are, never through our own hands: a page of a
// file that another program has cut short then fails the write (EFAULT)
// instead of faulting the process.
int writeFrom(int fd, const NewText& text, size_t from, size_t& written,
              const FileBytes* old = nullptr) {
  std::string_view file = old != nullptr && old->viewsFile() ? old->view() : std::string_view();
  constexpr size_t kBuffer = 1 << 20;
  std::string buffer;
  off_t at = static_cast<off_t>(from);
  auto flush = [&]() {
    int err = writeAllAt(fd, buffer, at, written);
    at += static_cast<off_t>(buffer.size());
    buffer.clear();
    return err;
  };
  size_t offset = 0;
  for (auto piece : text.pieces()) {
    size_t end = offset + piece.size();
    if (end > from) {
      std::string_view part = offset >= from ? piece : piece.substr(from - offset);
      bool viewed =
          !file.empty() && part.data() >= file.data() && part.data() < file.data() + file.size();
      if (viewed || part.size() >= kBuffer) {
        if (int err = flush()) return err;
        if (int err = writeAllAt(fd, part, at, written)) return err;
        at += static_cast<off_t>(part.size());
      } else {
        if (buffer.size() + part.size() > kBuffer)
          if (int err = flush()) return err;
        if (buffer.empty()) buffer.reserve(kBuffer);
        buffer += part;
      }
    }
    offset = end;
  }
  return flush();
}

int readAll(int fd, size_t expected, std::string& out) {
  size_t got = 0;
  out.resize(std::max<size_t>(expected + 1, 4096));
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

// A large file is not copied into the process: filling that much fresh
// memory costs more than the reading itself. Its pages are mapped as the
// file has them (see writeFrom for how they are written).
class FileView : public FileBytes {
public:
  FileView(Fd file, void* data, size_t size, const FileStamp& from)
      : file_(std::move(file)), data_(data), size_(size) {
    stamp = from;
  }
  ~FileView() override { ::munmap(data_, size_); }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  std::string_view view() const override { return {static_cast<const char*>(data_), size_}; }
  bool viewsFile() const override { return viewing_; }
  bool holdPrivately() const override;

private:
  Fd file_;
  void* data_;
  size_t size_;
  mutable bool viewing_ = true;
};

bool FileView::holdPrivately() const {
  if (!viewing_) return true;
  // Fresh memory at the same address: every view into the old text stays
  // where it points.
  void* at =
      ::mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (at == MAP_FAILED) return false;
  viewing_ = false;
  for (size_t got = 0; got < size_;) {
    ssize_t n =
        ::pread(file_.get(), static_cast<char*>(data_) + got, size_ - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  (void)::mprotect(data_, size_, PROT_READ);
  return true;
}

constexpr size_t kViewFrom = 1 << 20;

std::shared_ptr<FileBytes> viewOf(Fd& file, size_t size, const FileStamp& from) {
#ifdef __linux__
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, file.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  return std::make_shared<FileView>(std::move(file), data, size, from);
#else
  // Without MAP_POPULATE each page would fault on its own: read into
  // memory of our own.
  (void)file;
  (void)size;
  (void)from;
  return nullptr;
#endif
}

// Whether the process holds any capability at all, where the system has
// them.
bool holdsCapabilities() {
#ifdef __linux__
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return true;  // cannot tell: the worst
  for (const auto& set : data)
    if (set.effective != 0 || set.permitted != 0) return true;
#endif
  return false;
}

FileStamp stampFrom(const struct stat& st) {
#if defined(__APPLE__)
  long long modified =
      static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  long long modified =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<FileOffset>(st.st_size), modified};
}

class FolderLock : public Lock {
public:
  explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}

private:
  Fd fd_;  // closing it lets the lock go
};

}  // namespace

std::optional<std::string> RealSystem::getEnv(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void RealSystem::setEnv(std::string_view name, std::string_view value) {
  (void)::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void RealSystem::unsetEnv(std::string_view name) { (void)::unsetenv(std::string(name).c_str()); }

FileKind RealSystem::kind(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

FileKind RealSystem::entryKind(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileKind::missing;
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

std::optional<Owner> RealSystem::ownerOf(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

std::optional<Owner> RealSystem::ownerOfEntry(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid};
}

namespace {

std::optional<Account> accountFrom(const passwd* entry) {
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_name != nullptr ? entry->pw_name : "",
                 {entry->pw_uid, entry->pw_gid},
                 entry->pw_dir != nullptr ? entry->pw_dir : "",
                 entry->pw_shell != nullptr ? entry->pw_shell : ""};
}

}  // namespace

std::optional<Account> RealSystem::accountOf(UserId uid) const {
  return accountFrom(::getpwuid(uid));
}

std::optional<Account> RealSystem::accountNamed(const std::string& name) const {
  return accountFrom(::getpwnam(name.c_str()));
}

std::optional<std::string> RealSystem::nameOfUser(UserId uid) const {
  auto account = accountOf(uid);
  if (!account || account->name.empty()) return std::nullopt;
  return account->name;
}

bool RealSystem::isRoot() const { return ::geteuid() == 0; }

MaybeError RealSystem::becomeUser(const Owner& user) {
  std::vector<gid_t> groups;
  if (const passwd* entry = ::getpwuid(user.uid)) {
    int count = 64;
    for (;;) {
      groups.resize(static_cast<size_t>(count));
#if defined(__APPLE__)
      std::vector<int> found(groups.size());
      int got = ::getgrouplist(entry->pw_name, static_cast<int>(user.gid), found.data(), &count);
      for (size_t i = 0; i < found.size(); ++i) groups[i] = static_cast<gid_t>(found[i]);
#else
      int got = ::getgrouplist(entry->pw_name, user.gid, groups.data(), &count);
#endif
      if (got >= 0) break;
      // A list that will not fit is refused: padding it would hand the run
      // group 0.
      if (groups.size() >= 65536) return Error("the groups of the user cannot be read");
      if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    }
    groups.resize(static_cast<size_t>(count));
  }
  // setgroups counts in an int on macOS and in a size_t on Linux.
  if (::setgroups(static_cast<int>(groups.size()), groups.data()) != 0)
    return Error(errnoText(errno), errno);
  if (::setgid(user.gid) != 0) return Error(errnoText(errno), errno);
  if (::setuid(user.uid) != 0) return Error(errnoText(errno), errno);
  if (::getuid() != user.uid || ::geteuid() != user.uid || ::getegid() != user.gid)
    return Error("still acting as another user");
  // Inherited securebits (no_setuid_fixup) keep every capability across
  // setuid: the run would still write as root through the user's links.
  if (holdsCapabilities() || ::setuid(0) == 0)
    return Error("the run could still act as root (capabilities kept)");
  return std::nullopt;
}

std::string RealSystem::linkTarget(const std::string& path) const { return followLinks(path); }

std::vector<std::string> RealSystem::linkHops(const std::string& path) const {
  std::vector<std::string> hops;
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    auto next = oneHop(at, st);
    if (!next) break;
    at = *next;
    hops.push_back(at);
  }
  return hops;
}

MaybeError RealSystem::refusedLink(const std::string& path) const {
  return refusedLinks({path}).front();
}

std::vector<MaybeError> RealSystem::refusedLinks(const std::vector<std::string>& paths) const {
  std::vector<MaybeError> refusals(paths.size());
  if (::geteuid() != 0) return refusals;
  // The files of a run share their folders: each entry is looked up once
  // (none where the lookup failed), and judged once.
  std::map<std::string, std::optional<struct stat>> entries;
  auto entry = [&](const std::string& at) -> const std::optional<struct stat>& {
    auto [it, added] = entries.try_emplace(at);
    struct stat st {};
    if (added && ::lstat(at.c_str(), &st) == 0) it->second = st;
    return it->second;
  };
  std::map<std::string, bool> planted;
  auto plantedAt = [&](const std::string& at) {
    auto [it, added] = planted.try_emplace(at, false);
    if (added) it->second = entry(at) && plantedLink(at, *entry(at));
    return it->second;
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (path.empty()) continue;
    // Every entry on the way, then every hop of the link at the end.
    std::string current = path;
    for (int hops = 0; hops < 40 && !refusals[i]; ++hops) {
      for (size_t slash = current.find('/', 1);; slash = current.find('/', slash + 1)) {
        std::string prefix = current.substr(0, slash);
        if (!prefix.empty() && plantedAt(prefix)) {
          refusals[i] =
              Error(path + ": a link in a folder that others may write; write to another path");
          break;
        }
        if (slash == std::string::npos) break;
      }
      const auto& st = entry(current);
      if (refusals[i] || !st || !S_ISLNK(st->st_mode)) break;
      auto next = oneHop(current, *st);
      if (!next) break;
      current = *next;
    }
  }
  return refusals;
}

std::vector<std::string> RealSystem::foldersUpToMount(const std::string& path) const {
  return foldersUpToMountOfEach({path}).front();
}

std::vector<std::vector<std::string>> RealSystem::foldersUpToMountOfEach(
    const std::vector<std::string>& paths) const {
  // The files of a run lie in a few folders, under the same ones: each
  // folder is found and looked up once (the device it is on, none where
  // the lookup failed).
  std::map<std::string, std::vector<std::string>> fromFolder;
  std::map<std::string, std::optional<dev_t>> devices;
  auto deviceOf = [&](const std::string& dir) {
    auto [it, added] = devices.try_emplace(dir);
    struct stat st {};
    if (added && ::stat(dir.c_str(), &st) == 0) it->second = st.st_dev;
    return it->second;
  };
  std::vector<std::vector<std::string>> each;
  for (const auto& path : paths) {
    // A folder the run is yet to make holds nothing: the nearest one above
    // it that exists is where the file will lie.
    std::string start = dirName(followLinks(path));
    auto [known, added] = fromFolder.try_emplace(start);
    std::vector<std::string>& folders = known->second;
    if (added) {
      std::optional<std::string> folder = realPath(start);
      while (!folder && errno == ENOENT && dirName(start) != start) {
        start = dirName(start);
        folder = realPath(start);
      }
      std::optional<dev_t> device = folder ? deviceOf(*folder) : std::nullopt;
      for (std::string dir = folder.value_or(""); device;) {
        folders.push_back(dir);
        std::string parent = dirName(dir);
        if (parent == dir || deviceOf(parent) != device) break;
        dir = parent;
      }
    }
    each.push_back(folders);
  }
  return each;
}

Result<Bytes> RealSystem::readFile(const std::string& path) {
  struct stat st {};
  auto opened = openRegular(path, O_RDONLY, 0, &st);
  if (!opened.ok()) return {nullptr, opened.error};
  size_t expected = 0;
  // A folder opens for reading; what it holds is no file's bytes.
  if (S_ISDIR(st.st_mode)) return {nullptr, systemError("open", path, EISDIR)};
  FileStamp stamp = stampFrom(st);
  FileFacts facts{static_cast<FileMode>(st.st_mode & 07777), static_cast<unsigned>(st.st_nlink)};
  if (S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<size_t>(st.st_size);
  if (expected >= kViewFrom) {
    if (auto viewed = viewOf(opened.value, expected, stamp)) {
      viewed->facts = facts;
      return {viewed, std::nullopt};
    }
  }
  std::string data;
  if (int err = readAll(opened.value.get(), expected, data))
    return {nullptr, systemError("read", path, err)};
  auto read = std::make_shared<StringBytes>(std::move(data), stamp);
  read->facts = facts;
  return {read, std::nullopt};
}

MaybeError RealSystem::rewrite(const std::string& path, const NewText& text,
                               std::optional<std::string_view> old, FileMode mode) {
  bool created = !old;
  Result<Created> opened;
  if (created) {
    opened = createNew(path, O_WRONLY, posixMode(mode));
  } else {
    auto existing = openRegular(path, O_WRONLY);
    opened = {Created{std::move(existing.value), path}, existing.error};
  }
  if (!opened.ok()) return opened.error;
  int fd = opened.value.fd.get();

  // The new bytes go over the old ones and the file is cut to length after:
  // a write that fails then has only the part it overwrote to put back, and
  // putting it back writes nowhere that writing did not just succeed.
  size_t same = created ? 0 : sameLeadingBytes(text, *old);
  size_t written = 0;
  int err = writeFrom(fd, text, same, written);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) err = errno;
  if (err == 0) return std::nullopt;

  if (created) {
    (void)::unlink(opened.value.path.c_str());
  } else {
    size_t restored = 0;
    (void)writeAllAt(fd, old->substr(same, written), static_cast<off_t>(same), restored);
    (void)::ftruncate(fd, static_cast<off_t>(old->size()));
  }
  return systemError("write", path, err);
}

Result<FileOffset> RealSystem::append(const std::string& path, std::string_view data,
                                      FileMode mode) {
  bool created = false;
  auto existing = openRegular(path, O_WRONLY | O_APPEND);
  Result<Created> opened{Created{std::move(existing.value), path}, existing.error};
  if (!opened.ok() && opened.error->code == ENOENT) {
    opened = createNew(path, O_WRONLY | O_APPEND, posixMode(mode));
    created = opened.ok();
  }
  if (!opened.ok()) return {0, opened.error};
  int fd = opened.value.fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, systemError("stat", path, errno)};
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0) return {st.st_size, std::nullopt};
  if (created)
    (void)::unlink(opened.value.path.c_str());
  else
    (void)::ftruncate(fd, st.st_size);
  return {0, systemError("write", path, err)};
}

MaybeError RealSystem::truncate(const std::string& path, FileOffset size) {
  auto opened = openRegular(path, O_WRONLY);
  if (!opened.ok()) return opened.error;
  if (::ftruncate(opened.value.get(), size) != 0) return systemError("truncate", path, errno);
  return std::nullopt;
}

MaybeError RealSystem::writeNew(const std::string& path, const NewText& text, const Bytes& old,
                                FileMode mode, const std::optional<std::string>& like,
                                std::optional<FileMode> exactMode) {
  // Made no more open than `mode` allows, and given its final mode before
  // the first byte: a file that takes the key is never readable by others.
  // O_EXCL makes a new regular file or nothing: no FIFO to wait on.
  Fd made =
      openRetrying(path, O_WRONLY | O_CREAT | O_EXCL, posixMode(exactMode.value_or(mode) & 0700));
  if (!made) return systemError("open", path, errno);
  int fd = made.get();
  std::optional<FileMode> finalMode = exactMode;
  if (like) {
    struct stat st {};
    if (::stat(like->c_str(), &st) != 0) return systemError("stat", *like, errno);
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0)
      return systemError("chown", path, errno);
    if (!finalMode) finalMode = st.st_mode & 07777;
  }
  if (!finalMode) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    finalMode = mode & ~mask;
  }
  if (::fchmod(fd, posixMode(*finalMode)) != 0) return systemError("chmod", path, errno);
  size_t written = 0;
  if (int err = writeFrom(fd, text, 0, written, old.get())) return systemError("write", path, err);
  if (::fsync(fd) != 0) return systemError("sync", path, errno);
  return std::nullopt;
}

MaybeError RealSystem::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return systemError("link", to, errno);
  return std::nullopt;
}

MaybeError RealSystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", to, errno);
  return std::nullopt;
}

void RealSystem::flushFolder(const std::string& dir) {
  Fd folder = openRetrying(dir, O_RDONLY | O_DIRECTORY);
  if (folder) (void)::fsync(folder.get());
}

std::string RealSystem::fileIdentity(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  return "path " + cleanPath(followLinks(path));
}

std::optional<FileStamp> RealSystem::stampOf(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampFrom(st);
}

std::optional<FileMode> RealSystem::modeOf(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

std::vector<std::string> RealSystem::listDir(const std::string& dir) const {
  std::vector<std::string> names;
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  return names;
}

unsigned RealSystem::hardLinks(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_nlink);
}

bool RealSystem::canWrite(const std::string& path) const {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

MaybeError RealSystem::makeDir(const std::string& path, FileMode mode) {
  if (::mkdir(path.c_str(), posixMode(mode)) != 0) return systemError("mkdir", path, errno);
  return std::nullopt;
}

MaybeError RealSystem::setMode(const std::string& path, FileMode mode) {
  if (::chmod(path.c_str(), posixMode(mode)) != 0) return systemError("chmod", path, errno);
  return std::nullopt;
}

MaybeError RealSystem::removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return systemError("remove", path, errno);
  return std::nullopt;
}

MaybeError RealSystem::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return std::nullopt;
}

Result<std::unique_ptr<Lock>> RealSystem::lock(const std::string& dir, const std::string& shownAs) {
  Fd fd = openRetrying(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return {nullptr, systemError("lock", dir, errno)};
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  bool said = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return {nullptr, systemError("lock", dir, errno)};
    auto waited = Clock::now() - start;
    if (waited >= lockPatience())
      return {nullptr, Error("another run of the installer holds " + shownAs +
                             "; try again when it has finished")};
    // A fleet tool sees a hang unless the run says why it waits.
    if (!said && waited >= std::chrono::seconds(1)) {
      writeStderr("Waiting for another run of the installer on " + shownAs + "\u2026\n");
      said = true;
    }
    ::usleep(20000);
  }
  return {std::make_unique<FolderLock>(std::move(fd)), std::nullopt};
}

void RealSystem::runQuietly(const std::string& program, const std::vector<std::string>& args) {
  installer::runQuietly(program, args);
}

std::optional<int> RealSystem::runWithInput(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::string_view input) {
  // A syntax check must not run the startup code these name.
  return installer::runWithInput(program, args, input, {"BASH_ENV", "ENV"});
}

Finished RealSystem::runReading(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input) {
  return installer::runReading(program, args, input);
}

Bounded RealSystem::runBounded(const std::string& program, const std::vector<std::string>& args,
                               int seconds, size_t maxOutput) {
  return installer::runBounded(program, args, seconds, maxOutput);
}

MaybeError RealSystem::randomBytes(unsigned char* into, size_t size) {
  Fd random = openRetrying("/dev/urandom", O_RDONLY);
  if (!random) return systemError("open", "/dev/urandom", errno);
  for (size_t got = 0; got < size;) {
    ssize_t n = ::read(random.get(), into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("read", "/dev/urandom", n < 0 ? errno : EIO);
    got += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> RealSystem::userName() const {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_name == nullptr) return std::nullopt;
  return std::string(entry->pw_name);
}

}  // namespace installer
