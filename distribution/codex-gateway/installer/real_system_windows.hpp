// Windows itself behind the System interface. Access lists stand where the
// other systems have modes: a file readable by the user alone (and by the
// machine's own accounts, SYSTEM and the Administrators) is 0600, one that
// every user reads and only the machine's accounts write is 0644 (0755 for
// a folder), and any other access shows in the others' bits.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "system.hpp"

namespace installer {

// The access list, in the system's own notation (SDDL), that a file or
// folder of that mode gets: the user's alone with SYSTEM and the
// Administrators (0600), or the machine's that every user reads (0644).
std::string accessListText(FileMode mode, bool folder);

class RealSystem : public System {
public:
  // How long a run waits for another one on the same files.
  virtual std::chrono::milliseconds lockPatience() const { return std::chrono::seconds(60); }

  std::optional<std::string> getEnv(std::string_view name) const override;
  void setEnv(std::string_view name, std::string_view value) override;
  void unsetEnv(std::string_view name) override;

  FileKind kind(const std::string& path) const override;
  FileKind entryKind(const std::string& path) const override;
  std::optional<Owner> ownerOf(const std::string& path) const override;
  std::optional<Owner> ownerOfEntry(const std::string& path) const override;
  std::optional<std::string> nameOfUser(UserId uid) const override;
  std::optional<Account> accountOf(UserId uid) const override;
  std::optional<Account> accountNamed(const std::string& name) const override;
  // An Administrator whose rights are in force (an elevated run).
  bool isRoot() const override;
  MaybeError becomeUser(const Owner& user) override;
  std::string linkTarget(const std::string& path) const override;
  MaybeError refusedLink(const std::string& path) const override;
  std::vector<std::string> foldersUpToMount(const std::string& path) const override;

  Result<Bytes> readFile(const std::string& path) override;
  MaybeError rewrite(const std::string& path, const NewText& text,
                     std::optional<std::string_view> old, FileMode mode) override;
  Result<FileOffset> append(const std::string& path, std::string_view data, FileMode mode) override;
  MaybeError truncate(const std::string& path, FileOffset size) override;
  MaybeError writeNew(const std::string& path, const NewText& text, const Bytes& old, FileMode mode,
                      const std::optional<std::string>& like,
                      std::optional<FileMode> exactMode) override;
  MaybeError link(const std::string& from, const std::string& to) override;
  MaybeError rename(const std::string& from, const std::string& to) override;
  void flushFolder(const std::string& dir) override;
  std::string fileIdentity(const std::string& path) const override;
  std::optional<FileStamp> stampOf(const std::string& path) const override;
  std::optional<FileMode> modeOf(const std::string& path) const override;
  std::vector<std::string> listDir(const std::string& dir) const override;
  unsigned hardLinks(const std::string& path) const override;
  bool canWrite(const std::string& path) const override;
  MaybeError makeDir(const std::string& path, FileMode mode) override;
  MaybeError setMode(const std::string& path, FileMode mode) override;
  MaybeError removeDir(const std::string& path) override;
  MaybeError removeFile(const std::string& path) override;
  Result<std::unique_ptr<Lock>> lock(const std::string& dir, const std::string& shownAs) override;

  void runQuietly(const std::string& program, const std::vector<std::string>& args) override;
  std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) override;
  Finished runReading(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::string_view> input) override;
  Bounded runBounded(const std::string& program, const std::vector<std::string>& args, int seconds,
                     size_t maxOutput) override;
  std::optional<std::string> userName() const override;
  MaybeError randomBytes(unsigned char* into, size_t size) override;

  // The profile folder, as Codex finds it (the known folder, whatever
  // USERPROFILE or HOME say).
  Result<std::string> homeFolder() const override;
  // %ProgramData%\OpenAI\Codex\requirements.toml; Codex for Windows reads no
  // managed_config.toml of the machine's.
  MachineCodexFiles machineCodexFiles() const override;
  KeyCommand keyCommand() const override { return cmdKeyCommand(); }
  std::string superuser() const override { return "an Administrator"; }
  std::string othersAccess(const std::string& path, FileMode mode) const override;
  std::string madePrivateNote(const std::string& path, FileMode mode) const override;
  std::string accessChange(const std::string& path, FileMode from, FileMode to) const override;
  FileMode readableByEveryone(FileMode mode, FileKind kind) const override;
  std::string nullDevice() const override { return "NUL"; }
  // The stores on Windows hold no startup file (HKCU\Environment stands
  // for them), and the installer reads none.
  bool hasShellStartupFiles() const override { return false; }

  Result<std::optional<RegistryValue>> registryValue(const std::string& key,
                                                     const std::string& name) const override;
  MaybeError setRegistryValue(const std::string& key, const std::string& name,
                              const RegistryValue& value) override;
  MaybeError removeRegistryValue(const std::string& key, const std::string& name) override;
  void removeEmptyRegistryKey(const std::string& key, const std::string& keep) override;
  void announceEnvironmentChange() override;

private:
  // The owner by its SID, as ownerOf gives it.
  std::optional<Owner> ownerFrom(const std::optional<std::string>& sid) const;
  // The access a path had before the run first changed it, and the mode it
  // showed then: setting that mode again gives that very list back.
  struct Before {
    std::string descriptor;  // self-relative, as the system keeps it
    FileMode mode = 0;
  };
  std::map<std::string, Before> before_;
  // The owners that are not the machine's, by the uid ownerOf gave them.
  mutable std::vector<std::string> owners_;
};

}  // namespace installer
