// The machine itself behind the System interface: here with the calls of
// the systems that have POSIX ones, in real_system_windows.hpp with those
// of Windows.
#pragma once

#ifdef _WIN32
#include "real_system_windows.hpp"
#else

#include <chrono>

#include "system.hpp"

namespace installer {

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
  bool isRoot() const override;
  MaybeError becomeUser(const Owner& user) override;
  std::string linkTarget(const std::string& path) const override;
  std::vector<std::string> linkHops(const std::string& path) const override;
  MaybeError refusedLink(const std::string& path) const override;
  std::vector<std::string> foldersUpToMount(const std::string& path) const override;
  std::vector<std::vector<std::string> > foldersUpToMountOfEach(
      const std::vector<std::string>& paths) const override;
  std::vector<MaybeError> refusedLinks(const std::vector<std::string>& paths) const override;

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
  Result<std::unique_ptr<Lock> > lock(const std::string& dir, const std::string& shownAs) override;

  void runQuietly(const std::string& program, const std::vector<std::string>& args) override;
  std::optional<int> runWithInput(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) override;
  Finished runReading(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::string_view> input) override;
  Bounded runBounded(const std::string& program, const std::vector<std::string>& args, int seconds,
                     size_t maxOutput) override;
  std::optional<std::string> userName() const override;
  MaybeError randomBytes(unsigned char* into, size_t size) override;
};

}  // namespace installer

#endif
