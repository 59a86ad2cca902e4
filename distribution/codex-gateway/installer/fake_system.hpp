// A machine in memory for the tests: files, folders, the environment and
// the programs run, each call written to a log, and failures on demand.
#pragma once

#include <functional>
#include <map>
#include <set>

#include "system.hpp"

namespace testing_support {

class FakeSystem : public installer::System {
public:
  struct Entry {
    installer::FileKind kind = installer::FileKind::regular;
    std::string data;
    installer::FileMode mode = 0644;
    installer::Owner owner{1000, 1000};
    // Which file this is, and how often its bytes changed: its stamp.
    unsigned long inode = 0;
    unsigned long version = 0;
  };

  std::map<std::string, Entry> entries;
  std::map<std::string, std::string> env;
  // Every call that changes something or runs a program, in order.
  std::vector<std::string> log;
  // How often each path was read.
  std::map<std::string, unsigned> reads;
  // Paths whose reads, or writes (rewrite, append, mkdir), fail with errno.
  std::map<std::string, int> failRead;
  std::map<std::string, int> failWrite;
  // Paths whose mode cannot be set, with errno.
  std::map<std::string, int> failMode;
  // Paths whose removal fails with errno, `times` times, then works.
  struct Failing {
    int error = 0;
    unsigned times = ~0u;
  };
  std::map<std::string, Failing> failRemove;
  // Paths a run as root refuses: links another user planted.
  std::set<std::string> plantedLinks;
  // Names of users by uid, as the user database has them.
  std::map<installer::UserId, std::string> userNames;
  // The user database's entries.
  std::vector<installer::Account> accounts;
  // Called as each write begins, with the path written (a new file beside
  // the one it replaces, or the file itself): what another program does
  // between the run's read and its write.
  std::function<void(const std::string&)> meanwhile;
  // becomeUser fails with this errno.
  int failBecome = 0;
  // Names of a file beyond the first, by path.
  std::map<std::string, unsigned> extraLinks;
  // Paths that fileIdentity takes for another file's name (the fake keeps
  // one entry a file; this only says which names belong together).
  std::map<std::string, std::string> sameFiles;
  // With recordStates, the regular files' contents after every step that
  // changes something, as a process killed right then would leave them. A
  // write in place is two steps, the first leaving the file torn: new bytes
  // up to the middle, the old ones after.
  bool recordStates = false;
  std::vector<std::map<std::string, std::string>> states;
  bool root = false;
  // Who the run acts as: new files and folders belong to them.
  installer::Owner user{1000, 1000};
  // Answers runReading; by default the program is missing. Each input it
  // was given is kept, in order.
  std::function<installer::Finished(const std::string&, const std::vector<std::string>&,
                                    std::optional<std::string_view>)>
      readingPrograms;
  // The account the run acts as.
  std::optional<std::string> account = "u";
  // The user's registry: each value by its key and name.
  std::map<std::pair<std::string, std::string>, installer::RegistryValue> registry;
  // Registry keys whose reads, or writes (and removals), fail with errno.
  std::map<std::string, int> failRegistryRead;
  std::map<std::string, int> failRegistryWrite;
  // The registry writes (and removals) a run makes before it is killed:
  // none after them happens, the run's undo among them.
  std::optional<size_t> registryWritesBeforeKill;
  std::vector<std::string> readingInputs;
  // Answers runBounded; by default the program is missing.
  std::function<installer::Bounded(const std::string&, const std::vector<std::string>&)>
      boundedPrograms;
  // Answers runWithInput; by default the program is missing.
  std::function<std::optional<int>(const std::string&, const std::vector<std::string>&,
                                   std::string_view)>
      programs;

  // Owned by `user`, as the run acts.
  void file(const std::string& path, std::string data, installer::FileMode mode = 0644);
  void folder(const std::string& path);
  std::string data(const std::string& path) const;
  bool has(const std::string& path) const { return entries.count(path) != 0; }
  // The log entries that begin with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const;

  std::optional<std::string> getEnv(std::string_view name) const override;
  void setEnv(std::string_view name, std::string_view value) override;
  void unsetEnv(std::string_view name) override;
  installer::FileKind kind(const std::string& path) const override;
  // The fake has no links.
  installer::FileKind entryKind(const std::string& path) const override { return kind(path); }
  std::optional<installer::Owner> ownerOf(const std::string& path) const override;
  std::optional<installer::Owner> ownerOfEntry(const std::string& path) const override {
    return ownerOf(path);
  }
  std::optional<std::string> nameOfUser(installer::UserId uid) const override;
  std::optional<installer::Account> accountOf(installer::UserId uid) const override;
  std::optional<installer::Account> accountNamed(const std::string& name) const override;
  bool isRoot() const override { return root; }
  installer::MaybeError becomeUser(const installer::Owner& who) override;
  // The fake has no links.
  std::string linkTarget(const std::string& path) const override { return path; }
  installer::MaybeError refusedLink(const std::string& path) const override;
  // The folders above the path as its text names them, up to the root:
  // the fake has one file system.
  std::vector<std::string> foldersUpToMount(const std::string& path) const override;
  installer::Result<installer::Bytes> readFile(const std::string& path) override;
  installer::MaybeError rewrite(const std::string& path, const installer::NewText& text,
                                std::optional<std::string_view> old,
                                installer::FileMode mode) override;
  installer::Result<installer::FileOffset> append(const std::string& path, std::string_view data,
                                                  installer::FileMode mode) override;
  installer::MaybeError truncate(const std::string& path, installer::FileOffset size) override;
  installer::MaybeError writeNew(const std::string& path, const installer::NewText& text,
                                 const installer::Bytes& old, installer::FileMode mode,
                                 const std::optional<std::string>& like,
                                 std::optional<installer::FileMode> exactMode) override;
  installer::MaybeError link(const std::string& from, const std::string& to) override;
  installer::MaybeError rename(const std::string& from, const std::string& to) override;
  void flushFolder(const std::string& dir) override { log.push_back("flush " + dir); }
  // Two names of one file, by the name beside the other's: see `sameFiles`.
  std::string fileIdentity(const std::string& path) const override;
  std::optional<installer::FileStamp> stampOf(const std::string& path) const override;
  std::optional<installer::FileMode> modeOf(const std::string& path) const override;
  std::vector<std::string> listDir(const std::string& dir) const override;
  unsigned hardLinks(const std::string& path) const override;
  // A path whose writes fail counts as one the run may not write.
  bool canWrite(const std::string& path) const override { return failWrite.count(path) == 0; }
  installer::MaybeError makeDir(const std::string& path, installer::FileMode mode) override;
  installer::MaybeError setMode(const std::string& path, installer::FileMode mode) override;
  installer::MaybeError removeDir(const std::string& path) override;
  installer::MaybeError removeFile(const std::string& path) override;
  installer::Result<std::unique_ptr<installer::Lock>> lock(const std::string& dir,
                                                           const std::string& shownAs) override;
  void runQuietly(const std::string& program, const std::vector<std::string>& args) override;
  std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) override;
  installer::Finished runReading(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::string_view> input) override;
  installer::Bounded runBounded(const std::string& program, const std::vector<std::string>& args,
                                int seconds, size_t maxOutput) override;
  std::optional<std::string> userName() const override { return account; }
  // Counts up from where it stopped: every call gives other bytes.
  installer::MaybeError randomBytes(unsigned char* into, size_t size) override;
  installer::Result<std::optional<installer::RegistryValue>> registryValue(
      const std::string& key, const std::string& name) const override;
  installer::MaybeError setRegistryValue(const std::string& key, const std::string& name,
                                         const installer::RegistryValue& value) override;
  installer::MaybeError removeRegistryValue(const std::string& key,
                                            const std::string& name) override;
  void removeEmptyRegistryKey(const std::string& key, const std::string& keep) override;
  void announceEnvironmentChange() override { log.push_back("announce environment"); }

private:
  void record();
  // A new file's entry, or the next state of an existing one.
  Entry made(installer::FileMode mode);
  void changed(const std::string& path);
  // Whether the run was killed before this registry write (counting it).
  bool killedBeforeRegistryWrite();
  unsigned long next_ = 0;
  installer::MaybeError injected(const std::map<std::string, int>& failures, const char* op,
                                 const std::string& path) const;
};

}  // namespace testing_support
