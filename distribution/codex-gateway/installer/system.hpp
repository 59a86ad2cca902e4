// What the stores need of the machine: the environment, files and other
// programs. RealSystem is the machine itself; the tests have a fake one in
// memory (fake_system.hpp), so that the order of the stores and what happens
// when each of them fails can be tested in-process.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "key_command.hpp"
#include "new_text.hpp"
#include "process.hpp"

namespace installer {

enum class FileKind { missing, regular, directory, other };

// Permission bits as POSIX numbers them (0600, 0755). Where a system keeps
// an access list instead, its System maps the list to them: the user's bits
// for the user (and the machine's own accounts), the others' for anyone else.
using FileMode = std::uint32_t;
using UserId = std::uint32_t;
using GroupId = std::uint32_t;
// A size of, or an offset in, a file.
using FileOffset = std::int64_t;

// A user and group, as the run acts as them and as files belong to them.
// uid 0 is the machine's own: root, or where there is none the accounts
// that administer the machine.
struct Owner {
  UserId uid = 0;
  GroupId gid = 0;
};

// What tells one state of a file from another: the file itself (its device
// and inode, or what the system has for them), its size and when its bytes
// last changed.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileOffset size = 0;
  long long modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// What the read of a file found of it besides its stamp, kept with the
// bytes so that the plan's checks need not look the path up again.
struct FileFacts {
  FileMode mode = 0;  // the permission bits
  unsigned links = 1;
};

// A file's bytes as read, held for as long as anything points into it, and
// the stamp of the file they were read from. As a rule a private copy; a
// large file may instead be a view of the file itself, which shows what
// others write to it until holdPrivately. Only the kernel reads such a view
// once a run writes (a file cut short then fails the write), and the stamp
// is checked after the write.
class FileBytes {
public:
  virtual ~FileBytes() = default;
  virtual std::string_view view() const = 0;
  // A view of the file itself rather than a private copy.
  virtual bool viewsFile() const { return false; }
  // Makes the bytes a private copy at the same address, before the file is
  // written in place: false when the file no longer holds them all.
  [[nodiscard]] virtual bool holdPrivately() const { return true; }
  std::optional<FileStamp> stamp;
  std::optional<FileFacts> facts;
};

class StringBytes : public FileBytes {
public:
  explicit StringBytes(std::string text, std::optional<FileStamp> from = std::nullopt)
      : text_(std::move(text)) {
    stamp = from;
  }
  std::string_view view() const override { return text_; }

private:
  std::string text_;
};

using Bytes = std::shared_ptr<const FileBytes>;

// A user's entry in the user database.
struct Account {
  std::string name;
  Owner id;  // the user and their primary group
  std::string home;
  std::string shell;  // as the entry has it, possibly empty
};

// The machine's own Codex files, above every user's.
struct MachineCodexFiles {
  std::string requirements;   // requirements.toml
  std::string managedConfig;  // managed_config.toml; empty where Codex reads none
};

// A value of the user's registry as it is stored: its type (REG_SZ is 1,
// REG_EXPAND_SZ 2) and its bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

// Held for as long as it lives.
class Lock {
public:
  virtual ~Lock() = default;
};

class System {
public:
  virtual ~System() = default;

  virtual std::optional<std::string> getEnv(std::string_view name) const = 0;
  virtual void setEnv(std::string_view name, std::string_view value) = 0;
  virtual void unsetEnv(std::string_view name) = 0;

  // Follows symbolic links; a lookup that fails counts as missing.
  virtual FileKind kind(const std::string& path) const = 0;
  // The entry itself, not following a link: a link is FileKind::other.
  virtual FileKind entryKind(const std::string& path) const = 0;
  // The owner of an existing path, following links.
  virtual std::optional<Owner> ownerOf(const std::string& path) const = 0;
  // The owner of the entry itself: a link's own owner, not its target's.
  virtual std::optional<Owner> ownerOfEntry(const std::string& path) const = 0;
  // The name of a user in the user database; none without an entry.
  virtual std::optional<std::string> nameOfUser(UserId uid) const = 0;
  // A user's entry, by uid or by name; none without one.
  virtual std::optional<Account> accountOf(UserId uid) const = 0;
  virtual std::optional<Account> accountNamed(const std::string& name) const = 0;
  virtual bool isRoot() const = 0;
  // Becomes that user for good: the supplementary groups of the user's
  // account entry (none without one), then the group, then the user.
  virtual MaybeError becomeUser(const Owner& user) = 0;
  // Where a chain of symbolic links ends, whether or not a file is there,
  // each relative link read from the folder it really lies in, as the
  // kernel follows it; the path itself when it is no link.
  virtual std::string linkTarget(const std::string& path) const = 0;
  // Each path a chain of links passes through after the path itself, in
  // order, the last where it ends; none when the path is no link.
  virtual std::vector<std::string> linkHops(const std::string& /*path*/) const { return {}; }
  // Run as root, a link that another user planted in a folder that others
  // may write (as /tmp) is not followed: the path's refusal, or nothing.
  virtual MaybeError refusedLink(const std::string& path) const = 0;
  // The folders that hold a path's last entry (or would, for one not made
  // yet: from the nearest that exists), innermost first, every link on the
  // way followed, up to the first that another file system is mounted on,
  // where git stops looking for a repository. Empty when none can be found.
  virtual std::vector<std::string> foldersUpToMount(const std::string& path) const = 0;
  // foldersUpToMount of each path, in order, where the paths share the
  // folders on their ways: each is looked at once.
  virtual std::vector<std::vector<std::string>> foldersUpToMountOfEach(
      const std::vector<std::string>& paths) const {
    std::vector<std::vector<std::string>> folders;
    for (const auto& path : paths) folders.push_back(foldersUpToMount(path));
    return folders;
  }
  // refusedLink of each path, in order, where the paths share the entries
  // on their ways: each is looked at once.
  virtual std::vector<MaybeError> refusedLinks(const std::vector<std::string>& paths) const {
    std::vector<MaybeError> refusals;
    for (const auto& path : paths) refusals.push_back(refusedLink(path));
    return refusals;
  }

  // The whole file; anything but a regular file (a FIFO, a device) is
  // refused with "open <path>: not a regular file" without waiting on it.
  virtual Result<Bytes> readFile(const std::string& path) = 0;

  // Writes text over the file in place, keeping its inode, mode and links,
  // from the first byte that differs from `old` (what the file holds now),
  // then cuts it to length. Without `old` the file is created with `mode`,
  // at the end of the link when the path is a link to nothing yet. A write
  // that fails puts the old bytes back (or removes the file it created)
  // before its error is returned.
  virtual MaybeError rewrite(const std::string& path, const NewText& text,
                             std::optional<std::string_view> old, FileMode mode) = 0;
  // Appends in one go, creating the file when absent (as rewrite does); a
  // write that fails is cut back to the size the file had (a file it created
  // is removed). The size the file had, which undo can cut it back to.
  virtual Result<FileOffset> append(const std::string& path, std::string_view data,
                                    FileMode mode) = 0;
  virtual MaybeError truncate(const std::string& path, FileOffset size) = 0;

  // A file made whole before it takes another's place: `path` must not
  // exist; it gets the owner and group of `like` when given, then its mode
  // before its first byte: `exactMode` when given, else the mode of `like`,
  // else `mode` less the file-creation mask; then `text`, flushed to disk
  // before this returns. `old` is what the text's pieces may point into.
  virtual MaybeError writeNew(const std::string& path, const NewText& text, const Bytes& old,
                              FileMode mode, const std::optional<std::string>& like,
                              std::optional<FileMode> exactMode) = 0;
  // A second name for a file (a hard link).
  virtual MaybeError link(const std::string& from, const std::string& to) = 0;
  // Renames within a folder; flushFolder makes it survive a crash.
  virtual MaybeError rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries to disk: the renames into it are then
  // durable. What fails is passed over: the renames are made either way.
  virtual void flushFolder(const std::string& dir) = 0;
  // What two names of one file have in common: its device and inode when it
  // exists, else where its links end.
  virtual std::string fileIdentity(const std::string& path) const = 0;
  // The stamp of the file the path names now, following links; none when
  // there is none.
  virtual std::optional<FileStamp> stampOf(const std::string& path) const = 0;
  // The permission bits of an existing path, following links.
  virtual std::optional<FileMode> modeOf(const std::string& path) const = 0;
  // The names in a folder, "." and ".." left out, in no order; none where
  // it cannot be read.
  virtual std::vector<std::string> listDir(const std::string& dir) const = 0;
  // How many names the file has; 0 when it cannot be looked up.
  virtual unsigned hardLinks(const std::string& path) const = 0;
  // Whether the run may write the file itself, as its mode says.
  virtual bool canWrite(const std::string& path) const = 0;
  virtual MaybeError makeDir(const std::string& path, FileMode mode) = 0;
  // Sets the mode exactly, whatever the file-creation mask.
  virtual MaybeError setMode(const std::string& path, FileMode mode) = 0;
  virtual MaybeError removeDir(const std::string& path) = 0;
  virtual MaybeError removeFile(const std::string& path) = 0;

  // An exclusive lock on the folder, waiting for whoever holds it: after a
  // second it says so on standard error, naming `shownAs`, and after
  // lockPatience() it gives up with "another run of the installer holds
  // <shownAs>; try again when it has finished".
  virtual Result<std::unique_ptr<Lock>> lock(const std::string& dir,
                                             const std::string& shownAs) = 0;

  // Runs a program found through PATH with nothing on its standard streams,
  // waits for it and ignores how it went.
  virtual void runQuietly(const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs a program with `input` on its standard input and nothing on its
  // output; its exit status, or nothing when it could not be started.
  virtual std::optional<int> runWithInput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input) = 0;
  // Runs a program found through PATH with `input` as a file on its standard
  // input (never a pipe it could block on; without input, the null device),
  // and keeps what it wrote.
  virtual Finished runReading(const std::string& program, const std::vector<std::string>& args,
                              std::optional<std::string_view> input) = 0;
  // Runs a program found through PATH in a process group of its own,
  // bounded in time and output (process.hpp); not started when PATH leads
  // to none.
  virtual Bounded runBounded(const std::string& program, const std::vector<std::string>& args,
                             int seconds, size_t maxOutput) = 0;
  // The name of the user the run acts as; none when it has no account.
  virtual std::optional<std::string> userName() const = 0;
  // Random bytes, as unpredictable as the system makes them.
  [[nodiscard]] virtual MaybeError randomBytes(unsigned char* into, size_t size) = 0;

  // What differs from one system to another beyond its calls. The
  // defaults are those of the systems with a POSIX shell.

  // The user's home folder: HOME; "$HOME is not defined" when it is empty
  // or unset.
  virtual Result<std::string> homeFolder() const;
  virtual MachineCodexFiles machineCodexFiles() const;
  // What Codex runs for the key (the gateway provider's auth command).
  virtual KeyCommand keyCommand() const { return shKeyCommand(); }
  // Who may act for the whole machine, as the messages name them.
  virtual std::string superuser() const { return "root"; }
  // Who besides the user may read an existing file of that mode: "mode 0644".
  virtual std::string othersAccess(const std::string& path, FileMode mode) const;
  // "Made <path> private (mode 0600): it holds the tenant key".
  virtual std::string madePrivateNote(const std::string& path, FileMode mode) const;
  // A dry run's line for a file or folder whose access alone would change:
  // "mode 0644 -> 0600".
  virtual std::string accessChange(const std::string& path, FileMode from, FileMode to) const;
  // The mode of a machine's file or folder that every user's Codex reads
  // (-enforce), from the one it has: the same with read (and for a folder
  // enter) for everyone.
  virtual FileMode readableByEveryone(FileMode mode, FileKind kind) const;
  // Where output goes to nothing.
  virtual std::string nullDevice() const { return "/dev/null"; }
  // Whether the user's shells read POSIX startup files and fish's, where
  // a line may send Codex to another CODEX_HOME.
  virtual bool hasShellStartupFiles() const { return true; }

  // The user's registry (HKEY_CURRENT_USER), where a system has one: a
  // value by its key and name, none when it is not there.
  virtual Result<std::optional<RegistryValue>> registryValue(const std::string& key,
                                                             const std::string& name) const;
  virtual MaybeError setRegistryValue(const std::string& key, const std::string& name,
                                      const RegistryValue& value);
  // A value that is not there is no failure.
  virtual MaybeError removeRegistryValue(const std::string& key, const std::string& name);
  // Removes a key that holds nothing any more, and each parent up to and
  // without `keep` that is left empty so; one that still holds something
  // stays.
  virtual void removeEmptyRegistryKey(const std::string& key, const std::string& keep);
  // Tells the programs that are running that the user's environment
  // changed, so that those they start see it.
  virtual void announceEnvironmentChange() {}
};

// The user's home folder (homeFolder).
inline Result<std::string> homeDir(const System& system) { return system.homeFolder(); }

// A file's bytes for an edit: null when it does not exist.
inline Result<Bytes> readIfExists(System& system, const std::string& path) {
  auto current = system.readFile(path);
  if (current.ok() || current.error->code != ENOENT) return current;
  return {nullptr, std::nullopt};
}

}  // namespace installer
