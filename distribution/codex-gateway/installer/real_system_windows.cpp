/*
 * Answers the System calls with Win32 ones and turns the results into the terms of the shared
 * code: errno numbers for errors, modes for access lists, small numbers for owners. Access goes
 * both ways through a few helpers: modeFrom reads a list as a mode, while accessListText and
 * Descriptor make a list from one. New files get their list in the call that creates them, before
 * a byte is written. Two members carry state between calls: owners_, which gives each foreign
 * account its number, and before_, which keeps the security a path had before setMode first
 * changed it. That first call must come before the list is changed, or there is nothing true to go
 * back to.
 */
#include "real_system.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "constants.hpp"
#include "handle_windows.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "windows_text.hpp"

namespace installer {

namespace {

// Memory that the system handed out with LocalAlloc.
template <class T>
class Local {
public:
  // Objects that hold one are passed by reference: a copy would free the same block a second time.
  ~Local() {
    if (pointer != nullptr) ::LocalFree(pointer);
  }
  // Open to the outside because the system calls write the address straight into it.
  T pointer = nullptr;
};

// The errors the shared code looks at, as errno numbers; the C library's
// words then say what happened, as they do on the other systems.
int errnoOf(DWORD error) {
  // Several Windows errors share one number, so the shared code has fewer cases to tell apart. 0
  // means that there is no counterpart, and winError then uses the system's words.
  switch (error) {
  // append creates a file on ENOENT alone, so an error moved into or out of this group changes
  // when it does so.
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_INVALID_DRIVE:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_PRIVILEGE_NOT_HELD:
  case ERROR_INVALID_OWNER:
    return EACCES;
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EBUSY;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_WRITE_PROTECT:
    return EROFS;
  case ERROR_NOT_SAME_DEVICE:
    return EXDEV;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  default:
    return 0;
  }
}

// The system's own words for an error it has no errno number for.
std::string systemWords(DWORD error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text and stores its address here,
  // which is why the address of the pointer is passed in place of a buffer and LocalFree follows.
  wchar_t* text = nullptr;
  DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // No text for the number gives "error" and the number itself, so the message is never blank
  // here.
  std::string words = size == 0 ? "error " + std::to_string(error) : narrow({text, size});
  if (text != nullptr) ::LocalFree(text);
  // System messages end in a full stop and a line break. "The handle is invalid.\r\n" becomes "The
  // handle is invalid", ready to stand after the path in a longer message.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                            words.back() == ' '))
    words.pop_back();
  // The words follow a colon, so a leading ASCII capital is lowered: 'T' is 84, and 84 + 32 is
  // 116, 't'. Other letters stay as they are.
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z')
    words[0] = static_cast<char>(words[0] + 32);
  return words;
}

// An error with an errno number keeps it as its code; the rest carry EIO, so a caller that tests
// for ENOENT or EEXIST does not take an unknown error for one of those.
Error winError(std::string_view op, std::string_view path, DWORD error) {
  if (int code = errnoOf(error)) return systemError(op, path, code);
  return Error(std::string(op) + " " + std::string(path) + ": " + systemWords(error), EIO);
}

// Must run before another system call, since that could replace the last error. Where cleaning up
// comes first, the callers keep the number and use winError.
Error lastError(std::string_view op, std::string_view path) {
  return winError(op, path, ::GetLastError());
}

// Paths longer than the old limit need the prefix that lifts it, and then
// backslashes alone.
std::wstring wpath(const std::string& path) {
  // The threshold is 260 - 12 = 248 characters, the limit for making a folder, which is lower than
  // the one for files. Only paths with a drive letter get the prefix: a path of 300 characters
  // that starts with C:/ comes out starting with \\?\C:\, while shares and relative paths pass
  // unchanged.
  std::wstring out = wide(path);
  if (out.size() >= MAX_PATH - 12 && out.size() > 2 && out[1] == L':') {
    // The prefix turns off the system's own tidying of paths, so a forward slash would no longer
    // separate folders.
    std::replace(out.begin(), out.end(), L'/', L'\\');
    out = L"\\\\?\\" + out;
  }
  return out;
}

// Lets other programs go on reading, writing, renaming and deleting a file while the run has it
// open; a narrower share would make their calls, or this open, fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens without following a link at the end when `entry` is set; folders
// open too.
Handle openPath(const std::string& path, DWORD access, bool entry = false) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses to open a folder.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return Handle(::CreateFileW(wpath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags,
                              nullptr));
}

// Empty when the call fails; the last error then still tells why, which readFile reports.
std::optional<BY_HANDLE_FILE_INFORMATION> infoOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) return std::nullopt;
  return info;
}

// Access 0 asks for the metadata alone, so this works on files whose contents the user may not
// read.
std::optional<BY_HANDLE_FILE_INFORMATION> infoOf(const std::string& path, bool entry = false) {
  Handle handle = openPath(path, 0, entry);
  if (!handle) return std::nullopt;
  return infoOf(handle.get());
}

// The volume's serial number and the file's index together name one file on the machine, whatever
// path led to it; fileIdentity is built on that pair.
FileStamp stampFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  // Windows splits 64-bit numbers into two halves: high 1 and low 5 give 4294967296 + 5 =
  // 4294967301. Widening comes before the shift, as a shift by 32 does not fit a DWORD.
  auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
  };
  return {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
          static_cast<FileOffset>(join(info.nFileSizeHigh, info.nFileSizeLow)),
          static_cast<long long>(
              join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)) *
              100};
}

// A link of the kinds the system follows (a symbolic link, a junction);
// other reparse points, such as a cloud file's, are files.
bool isLink(const std::string& path) {
  // The entry itself is opened, since following the link would show the attributes of its target.
  // What cannot be opened counts as no link.
  Handle handle = openPath(path, 0, true);
  if (!handle) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) == 0)
    return false;
  // The attribute alone is not enough, as other reparse points carry it too; the tag tells which
  // kind this is.
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Writes all of data at offset; 0 or the error, counting what reached the
// file.
DWORD writeAllAt(HANDLE file, std::string_view data, FileOffset offset, size_t& written) {
  // The position is set first, so the result does not depend on where earlier calls left the
  // handle.
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  if (::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) == 0) return ::GetLastError();
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (::WriteFile(file, data.data(), chunk, &done, nullptr) == 0) return ::GetLastError();
    // A call may write less than it was asked to; the loop goes on from what it did take.
    data.remove_prefix(done);
    // Counted after each piece, so when a later one fails the caller still knows how far the file
    // was overwritten.
    written += done;
  }
  return 0;
}

// The end of the file is set at the current position, hence the move first. A size beyond the
// present end makes the file longer.
DWORD cutTo(HANDLE file, FileOffset size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if ((::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) == 0) || (::SetEndOfFile(file) == 0))
    return ::GetLastError();
  return 0;
}

// Gives the offset of the first difference: 2 for "abcd" and "abXd", and the shorter length when
// one text begins with the other. rewrite leaves that part of the file alone.
size_t sameLeadingBytes(std::string_view now, std::string_view old) {
  size_t n = std::min(now.size(), old.size());
  size_t same = 0;
  while (same < n && now[same] == old[same]) ++same;
  return same;
}

// --- Access lists -------------------------------------------------------

// A SID kept as its bytes.
using Sid = std::string;

// The bytes are copied, so the result outlives the descriptor or token that the pointer leads
// into, and two accounts compare with ==. A null pointer gives an empty Sid.
Sid sidBytes(PSID sid) {
  return sid == nullptr ? Sid() : Sid(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

Sid wellKnown(WELL_KNOWN_SID_TYPE type) {
  // The buffer starts at the largest size a SID can have; the call puts the real one into `size`,
  // and the rest is cut off so that comparing works.
  DWORD size = SECURITY_MAX_SID_SIZE;
  Sid sid(size, '\0');
  if (::CreateWellKnownSid(type, nullptr, sid.data(), &size) == 0) return {};
  sid.resize(size);
  return sid;
}

Sid fromString(const wchar_t* text) {
  Local<PSID> sid;
  if (::ConvertStringSidToSidW(text, &sid.pointer) == 0) return {};
  return sidBytes(sid.pointer);
}

// Reads the account from the token of the process. Empty when the token cannot be opened or read.
Sid currentUser() {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
  Handle owned(token);
  // The first call has no buffer and serves to learn the size; the second fills one of that size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) == 0) return {};
  // The SID lies inside `buffer`, so it is copied out before the buffer goes.
  return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The accounts that access lists are judged against, looked up as the object is built. One whose
// lookup fails is left empty, which isRoot tests for.
struct Sids {
  Sid user = currentUser();
  Sid system = wellKnown(WinLocalSystemSid);
  Sid administrators = wellKnown(WinBuiltinAdministratorsSid);
  Sid users = wellKnown(WinBuiltinUsersSid);
  Sid creatorOwner = wellKnown(WinCreatorOwnerSid);
  Sid trustedInstaller =
      fromString(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  // The accounts that count as the machine itself: othersIn does not report them as others, and
  // ownerFrom gives them uid 0. The current user is not among them.
  bool machines(const Sid& sid) const {
    return sid == system || sid == administrators || sid == trustedInstaller;
  }
};

// Built at the first call and kept for the life of the process, so the token and the well-known
// accounts are looked up once.
const Sids& sids() {
  static const Sids known;
  return known;
}

// Falls back in steps: the account's name, then the text form of its SID, as for an account that
// was deleted, then fixed words. The result is for messages, not for comparing.
std::string accountName(const Sid& sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  PSID pointer = const_cast<char*>(sid.data());
  if (::LookupAccountSidW(nullptr, pointer, name, &nameSize, domain, &domainSize, &use) != 0) {
    std::string shown = narrow(name);
    // An account without a domain is shown by its bare name, as Everyone is; others get the domain
    // in front, as in BUILTIN\Administrators.
    return domainSize == 0 ? shown : narrow(domain) + "\\" + shown;
  }
  Local<wchar_t*> text;
  if (::ConvertSidToStringSidW(pointer, &text.pointer) != 0) return narrow(text.pointer);
  return "an unknown account";
}

// A file's security descriptor, as the system hands it out.
struct Security {
  // `dacl` and `owner` point into this block, so they hold only as long as this object does.
  Local<PSECURITY_DESCRIPTOR> descriptor;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // Set when the list is cut off from the folder above, so that changes there do not reach the
  // file.
  bool protectedDacl = false;
};

// The security calls return their error where most others set the last one. Storing it there lets
// callers use lastError after a false result, as they do elsewhere.
bool keepSecurity(DWORD err, PSECURITY_DESCRIPTOR descriptor, Security& out) {
  if (err != ERROR_SUCCESS) {
    ::SetLastError(err);
    return false;
  }
  // From here `out` owns the block and frees it.
  out.descriptor.pointer = descriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision) != 0)
    out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

// `what` chooses the parts to fetch: `owner` means something only when OWNER_SECURITY_INFORMATION
// was asked for. Links are followed.
bool readSecurity(const std::string& path, SECURITY_INFORMATION what, Security& out) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(wpath(path).c_str(), SE_FILE_OBJECT, what, &out.owner,
                                      nullptr, &out.dacl, nullptr, &descriptor);
  return keepSecurity(err, descriptor, out);
}

// The same, of a file already open (with READ_CONTROL, as GENERIC_READ has).
bool readSecurity(HANDLE file, SECURITY_INFORMATION what, Security& out) {
  // Reading through the handle makes sure that the list belongs to the very file that was opened,
  // even if another has taken its path since.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetSecurityInfo(file, SE_FILE_OBJECT, what, &out.owner, nullptr, &out.dacl, nullptr,
                                &descriptor);
  return keepSecurity(err, descriptor, out);
}

// One of these bits is enough to count as reading. The generic rights are tested as well, since an
// entry can hold them as they are.
constexpr ACCESS_MASK kReads = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
// Changing the list or the owner counts as writing, because whoever may do that can grant
// themselves the rest; DELETE counts because the file can then be replaced.
constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Who besides the user and the machine's own accounts may read or write.
struct Others {
  bool read = false;
  bool write = false;
  std::vector<std::string> readers;  // by name
};

// Looks at the entries that grant access and sums up what they give to others. Entries that deny
// are passed over, so they never lessen the answer.
Others othersIn(PACL dacl) {
  Others others;
  // A missing list is the opposite of an empty one: with no entries the loop below finds nobody,
  // and both flags stay false.
  if (dacl == nullptr) {  // no list at all: everyone may do anything
    others.read = others.write = true;
    others.readers.push_back(accountName(wellKnown(WinWorldSid)));
    return others;
  }
  const Sids& known = sids();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) == 0) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // An inherit-only entry is there for what will be made in the folder and gives no access to
    // the folder itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first piece of a SID that runs on behind it in the entry, so its address is
    // the SID's.
    Sid sid = sidBytes(&allowed->SidStart);
    // The creator-owner entry is a placeholder for whoever makes a file, not an account that could
    // open this one.
    if (sid == known.user || known.machines(sid) || sid == known.creatorOwner) continue;
    bool reads = (allowed->Mask & kReads) != 0;
    others.read |= reads;
    others.write |= (allowed->Mask & kWrites) != 0;
    if (reads) {
      std::string name = accountName(sid);
      // An account can have several entries, such as one for the folder and one for what is in it;
      // it is named once.
      if (std::find(others.readers.begin(), others.readers.end(), name) == others.readers.end())
        others.readers.push_back(name);
    }
  }
  return others;
}

std::string sidText(const Sid& sid) {
  Local<wchar_t*> text;
  if (sid.empty() || (::ConvertSidToStringSidW(const_cast<char*>(sid.data()), &text.pointer) == 0))
    return "";
  return narrow(text.pointer);
}

// The mode an access list shows as (real_system_windows.hpp).
FileMode modeFrom(const Security& security, bool folder) {
  // Starts from the owner's bits alone and adds others' as they are found. A file that Users may
  // read has 0600 | 0044 = 0644 when its list is its own, and with 0002 added 0646 when it is open
  // to changes from above. A folder that others read and write under its own list has 0700 | 0055
  // | 0022 = 0777.
  Others others = othersIn(security.dacl);
  FileMode mode = folder ? 0700 : 0600;
  if (others.read) mode |= folder ? 0055 : 0044;
  if (others.write) mode |= 0022;
  // Others' access that comes from the folder above can change with it:
  // never the machine's own list.
  if ((others.read || others.write) && !security.protectedDacl) mode |= 0002;
  return mode;
}

// The two lists the run sets: the user's alone (with the machine's own
// accounts), or the machine's that every user reads.
enum class Access { user, machine };

// Only the bits for group and others decide: 0600 and 0700 mean the user's list, while 0640 leaves
// 040 and so means the machine's, just as 0644 does.
Access accessFor(FileMode mode) { return (mode & 077) == 0 ? Access::user : Access::machine; }

// A list in a descriptor that new files can be made with, and that can be
// set on a file that exists.
class Descriptor {
public:
  // Parses the text into one allocated block, and takes from it the list and, where the text names
  // one, the owner; both point into that block.
  explicit Descriptor(const std::string& text) {
    ok_ = (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
               wide(text).c_str(), SDDL_REVISION_1, &descriptor_.pointer, nullptr) != 0);
    // The last error is still that of the parsing, which callers report when ok() is false.
    if (!ok_) return;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorDacl(descriptor_.pointer, &present, &dacl_, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor_.pointer, &owner_, &defaulted);
  }
  // A copy would share the block and free it twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool ok() const { return ok_; }
  // The pointer holds while this object lives, so the object must outlast the call that creates
  // the file. FALSE keeps the handle from passing to child processes.
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof attributes_, descriptor_.pointer, FALSE};
    return &attributes_;
  }
  // Sets the list as a protected one, so the folder above adds nothing to it. For a folder,
  // Windows also passes the inheritable entries on to what is already inside.
  DWORD applyTo(const std::string& path) const {
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    // The user's list names no owner, and the file then keeps the one it has; the machine's names
    // the Administrators.
    if (owner_ != nullptr) what |= OWNER_SECURITY_INFORMATION;
    return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath(path).c_str()), SE_FILE_OBJECT, what,
                                   owner_, nullptr, dacl_, nullptr);
  }

private:
  Local<PSECURITY_DESCRIPTOR> descriptor_;
  PACL dacl_ = nullptr;
  PSID owner_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

Descriptor descriptorFor(FileMode mode, bool folder) {
  // The object is built directly in the caller's storage, which is what allows returning a type
  // that cannot be copied.
  return Descriptor(accessListText(mode, folder));
}

// What a file made beside `like` needs so that it has like's list: its
// explicit entries (the inherited ones come from the same folder), or its
// whole list where that is its own. Null where inheriting alone does it.
class CopiedDescriptor {
public:
  // Builds the list in steps, and `used_` turns true at the very end. Leaving earlier makes
  // attributes() give null, so the new file takes what its folder passes on.
  explicit CopiedDescriptor(const std::string& like) {
    Security security;
    if (!readSecurity(like, DACL_SECURITY_INFORMATION, security) || security.dacl == nullptr)
      return;
    std::vector<char> aces;
    ACL_SIZE_INFORMATION size{};
    ::GetAclInformation(security.dacl, &size, sizeof size, AclSizeInformation);
    // The entries copied are some or all of the old list's, so its size in use plus one header has
    // room for them.
    acl_.assign(size.AclBytesInUse + sizeof(ACL), '\0');
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) == 0) return;
    bool any = false;
    for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (::GetAce(security.dacl, i, &ace) == 0) return;
      auto* header = static_cast<ACE_HEADER*>(ace);
      // The new file gets the inherited entries from the folder by itself; copied here too, they
      // would become entries of its own and stay after the folder changed. A protected list
      // inherits nothing, so it is taken whole.
      if (!security.protectedDacl && (header->AceFlags & INHERITED_ACE) != 0) continue;
      // MAXDWORD appends at the end, which keeps the entries in their order. The order counts:
      // Windows goes through them from the first, so a denial has to stay before the grant that it
      // limits.
      if (::AddAce(acl, ACL_REVISION, MAXDWORD, ace, header->AceSize) == 0) return;
      any = true;
    }
    // A protected list without entries goes on: it shuts others out, and inheriting would not.
    if (!any && !security.protectedDacl) return;
    if ((::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0) ||
        (::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0))
      return;
    // Without this bit the folder's entries would be added to a list that had none of them.
    if (security.protectedDacl)
      ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    // `attributes_` points to `descriptor_`, which points into `acl_`: the three must stay where
    // they are, hence no copying.
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    used_ = true;
  }
  CopiedDescriptor(const CopiedDescriptor&) = delete;
  CopiedDescriptor& operator=(const CopiedDescriptor&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return used_ ? &attributes_ : nullptr; }

private:
  std::string acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool used_ = false;
};

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// --- Known folders --------------------------------------------------------

std::optional<std::string> knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  // KF_FLAG_DONT_VERIFY gives the path even when the folder does not exist yet. The text has to be
  // freed whether the call succeeds or not.
  HRESULT got = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(got) && path != nullptr) out = cleanPath(narrow(path));
  ::CoTaskMemFree(path);
  return out;
}

// --- The lock -------------------------------------------------------------

class MutexLock : public Lock {
public:
  // Takes over a mutex that the calling thread already holds; it does not wait for one.
  explicit MutexLock(Handle mutex) : mutex_(std::move(mutex)) {}
  // Runs before the handle member closes. A mutex belongs to a thread, so the lock has to be
  // destroyed on the thread that took it.
  ~MutexLock() override { ::ReleaseMutex(mutex_.get()); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

private:
  Handle mutex_;
};

// The folder by the name the system gives it, whichever name the run was
// given, so that two runs on one folder meet.
std::wstring folderIdentity(const std::string& dir) {
  // Opening the folder follows links, so a junction and its target give one name. Lower case at
  // the end does the same for C:\Work and c:\work. A folder that cannot be opened goes by the name
  // it was given.
  Handle folder = openPath(dir, 0);
  std::wstring name = wide(dir);
  if (folder) {
    wchar_t final[32768];
    DWORD size = ::GetFinalPathNameByHandleW(folder.get(), final, 32768, FILE_NAME_NORMALIZED);
    // A size as large as the buffer or larger is the room needed, not a length: nothing usable was
    // written then.
    if (size > 0 && size < 32768) name.assign(final, size);
  }
  ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// Fills sixteen digits from the right, four bits at a time: 255 gives fourteen zeros and then
// "ff".
std::wstring hexOf(std::uint64_t value) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out(16, L'0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kHex[value & 15];
  return out;
}

}  // namespace

// Writes the list in the system's text form, where D: starts the list and P protects it from
// inheriting. For 0600 on a file the user, SYSTEM (SY) and the Administrators (BA) get full access
// (FA). O:BA, used for modes that let others in, makes the Administrators the owner, and BU stands
// for the machine's users.
std::string accessListText(FileMode mode, bool folder) {
  // Folders pass their list on to what is made in them.
  std::string flags = folder ? "OICI" : "";
  auto allow = [&](const std::string& rights, const std::string& who) {
    return "(A;" + flags + ";" + rights + ";;;" + who + ")";
  };
  if (accessFor(mode) == Access::user)
    return "D:P" + allow("FA", sidText(sids().user)) + allow("FA", "SY") + allow("FA", "BA");
  // The machine's files are the Administrators', as the system's own are:
  // a user who owned one could change its list again.
  return "O:BAD:P" + allow("FA", "SY") + allow("FA", "BA") + allow("0x1200a9", "BU");
}

// --- The environment -------------------------------------------------------

std::optional<std::string> RealSystem::getEnv(std::string_view name) const {
  std::wstring key = wide(name);
  // An empty value also gives 0, and leaves the last error as it was.
  ::SetLastError(ERROR_SUCCESS);
  // Asked without a buffer, the call counts the closing zero; with one, it does not. For "abc" the
  // first gives 4 and the second 3, and the resize after it drops the zero.
  DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    // Tells a variable that is not set from one that is set to nothing, which undoing a change
    // must keep apart.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  value.resize(size);
  return narrow(value);
}

// Changes the environment of this process, and so of the programs it starts afterwards. What lasts
// beyond the run is in the registry.
void RealSystem::setEnv(std::string_view name, std::string_view value) {
  (void)::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// A null value deletes the variable, where an empty one would leave it set.
void RealSystem::unsetEnv(std::string_view name) {
  (void)::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

// --- Files -----------------------------------------------------------------

FileKind RealSystem::kind(const std::string& path) const {
  // Follows links, so a link whose target is gone is missing here, while entryKind still finds the
  // link.
  Handle handle = openPath(path, 0);
  if (!handle) return FileKind::missing;
  // Names such as NUL open as well, but are devices and not files on a disk.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return FileKind::other;
  auto info = infoOf(handle.get());
  if (!info) return FileKind::missing;
  return (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                  : FileKind::regular;
}

FileKind RealSystem::entryKind(const std::string& path) const {
  // Reads the attributes of the entry without following it.
  DWORD attributes = ::GetFileAttributesW(wpath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  // The attribute is tested first, which spares opening the many entries that are no reparse
  // points at all. A cloud file has it too, but isLink is false for it, so it goes on as a regular
  // file.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLink(path)) return FileKind::other;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::regular;
}

namespace {

// `entry` chooses between the link itself and what it leads to. Empty when the path cannot be
// opened or its owner cannot be read.
std::optional<Sid> ownerSid(const std::string& path, bool entry) {
  Handle handle = openPath(path, READ_CONTROL, entry);
  if (!handle) return std::nullopt;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  Sid sid = sidBytes(owner);
  ::LocalFree(descriptor);
  return sid;
}

}  // namespace

// uid 0 for the accounts that administer the machine: SYSTEM, the
// Administrators, TrustedInstaller, and the Administrator who runs this
// (Windows makes an Administrator the owner of what they create).
std::optional<Owner> RealSystem::ownerFrom(const std::optional<std::string>& sid) const {
  // Windows has no uids, so foreign accounts are numbered as they are met: the first new one is 1,
  // the next 2, and one seen before keeps its number. The numbers mean something to this object
  // alone and are not to be stored.
  if (!sid) return std::nullopt;
  if (sids().machines(*sid) || (*sid == sids().user && isRoot())) return Owner{0, 0};
  auto it = std::find(owners_.begin(), owners_.end(), *sid);
  // insert returns the place of the new element, which stays right when the vector had to move.
  if (it == owners_.end()) it = owners_.insert(owners_.end(), *sid);
  return Owner{static_cast<UserId>(it - owners_.begin()) + 1, 0};
}

std::optional<Owner> RealSystem::ownerOf(const std::string& path) const {
  return ownerFrom(ownerSid(path, false));
}

// The link is opened as itself only when it is one; a cloud file's reparse point is opened the
// ordinary way.
std::optional<Owner> RealSystem::ownerOfEntry(const std::string& path) const {
  return ownerFrom(ownerSid(path, isLink(path)));
}

std::optional<std::string> RealSystem::nameOfUser(UserId uid) const {
  if (uid == 0) return accountName(sids().administrators);
  // The numbers run from 1 to the size of the list, so a larger one was not given out here; uid 1
  // is element 0.
  if (uid > owners_.size()) return std::nullopt;
  return accountName(owners_[uid - 1]);
}

// The uids are numbers made up by ownerFrom, with no account record behind them.
std::optional<Account> RealSystem::accountOf(UserId /*uid*/) const { return std::nullopt; }

std::optional<Account> RealSystem::accountNamed(const std::string& /*name*/) const {
  return std::nullopt;
}

// An Administrator whose run is not elevated has the group in the token for denials alone, and the
// check then answers no. So this is about the rights the run has now, not about who the user is.
bool RealSystem::isRoot() const {
  const Sid& administrators = sids().administrators;
  BOOL member = FALSE;
  return !administrators.empty() &&
         (::CheckTokenMembership(nullptr, const_cast<char*>(administrators.data()), &member) !=
          0) &&
         (member != 0);
}

MaybeError RealSystem::becomeUser(const Owner& /*user*/) {
  return Error("acting as another user is not available on Windows");
}

namespace {

// The path of what the path opens, every link and junction on the way
// followed; none when it cannot be opened.
std::optional<std::string> finalPath(const std::string& path) {
  // The open handle is asked for its name, so the system does the following of links, however many
  // there are.
  Handle target = openPath(path, 0);
  if (!target) return std::nullopt;
  wchar_t final[32768];
  DWORD size = ::GetFinalPathNameByHandleW(target.get(), final, 32768, FILE_NAME_NORMALIZED);
  if (size == 0 || size >= 32768) return std::nullopt;
  std::wstring name(final, size);
  // The system's answer has the long-path prefix: \\?\UNC\server\share turns into \\server\share,
  // and \\?\C:\x into C:\x. The share form is tested first, since it begins with the shorter
  // prefix too.
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0)
    name = L"\\\\" + name.substr(8);
  else if (name.rfind(L"\\\\?\\", 0) == 0)
    name = name.substr(4);
  return cleanPath(narrow(name));
}

}  // namespace

// Goes straight to the end of a chain of links. A link whose target cannot be opened gives its own
// path back.
std::string RealSystem::linkTarget(const std::string& path) const {
  if (!isLink(path)) return path;
  return finalPath(path).value_or(path);
}

// Lists the folders from the nearest existing one up to the root, nearest first. When only C:\a\b
// exists, C:\a\b\new\f gives C:\a\b, C:\a and the root of C:.
std::vector<std::string> RealSystem::foldersUpToMount(const std::string& path) const {
  // A folder the run is yet to make holds nothing: the nearest one above
  // it that exists is where the file will lie.
  std::string start = dirName(linkTarget(path));
  while (kind(start) != FileKind::directory && dirName(start) != start) start = dirName(start);
  std::vector<std::string> folders;
  // Resolved once more, because a folder on the way may be a link and its real parents are the
  // ones wanted. The loop ends at the root, which is its own parent.
  auto folder = finalPath(start);
  if (!folder) return folders;
  // git for Windows gives every file the same device: it looks as far as
  // the root of the drive or share, through any volume mounted on the way.
  for (std::string dir = *folder;; dir = dirName(dir)) {
    folders.push_back(dir);
    if (dirName(dir) == dir) return folders;
  }
}

MaybeError RealSystem::refusedLink(const std::string& /*path*/) const { return std::nullopt; }

Result<Bytes> RealSystem::readFile(const std::string& path) {
  // The checks, the stamp, the bytes and the access facts come from this one handle, so they
  // describe the same file even when another is renamed over it meanwhile.
  Handle file = openPath(path, GENERIC_READ);
  if (!file) return {nullptr, lastError("open", path)};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return {nullptr, Error("open " + path + ": not a regular file")};
  auto info = infoOf(file.get());
  if (!info) return {nullptr, lastError("stat", path)};
  // Needed because openPath opens folders as well.
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return {nullptr, systemError("read", path, EISDIR)};
  FileStamp stamp = stampFrom(*info);
  // The stamped size is a first guess; the loop reads to the real end, also when the file grows in
  // the meantime.
  std::string data(static_cast<size_t>(stamp.size), '\0');
  size_t got = 0;
  for (;;) {
    // The end shows as a read of 0 bytes, and a read into no room gives 0 as well, so there must
    // be room left to tell. A file of 10 bytes fills its buffer, gets 4096, reads 0 and is cut
    // back to 10.
    if (got == data.size()) data.resize(std::max<size_t>(data.size() * 2, 4096));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - got, 1u << 30));
    if (::ReadFile(file.get(), data.data() + got, want, &n, nullptr) == 0)
      return {nullptr, lastError("read", path)};
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  auto read = std::make_shared<StringBytes>(std::move(data), stamp);
  // What modeOf and hardLinks would find, from the handle the bytes came
  // through.
  Security security;
  // A list that cannot be read counts as private, as it does in modeOf.
  FileMode mode = readSecurity(file.get(), DACL_SECURITY_INFORMATION, security)
                      ? modeFrom(security, false)
                      : FileMode{0600};
  read->facts = FileFacts{mode, static_cast<unsigned>(info->nNumberOfLinks)};
  return {read, std::nullopt};
}

namespace {

// A file that must not exist yet, with its final access before its first
// byte.
Result<Handle> createFile(const std::string& path, DWORD access, SECURITY_ATTRIBUTES* security) {
  // CREATE_NEW fails when the name is taken, so an existing file is never opened here by mistake.
  // While the handle is open others may read, rename or delete the file, but not write to it.
  Handle file(::CreateFileW(wpath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {Handle(), lastError("open", path)};
  return {std::move(file), std::nullopt};
}

// A new file of that mode: private ones get a list of their own, others
// what the folder gives them.
Result<Handle> createWithMode(const std::string& path, DWORD access, FileMode mode) {
  // 0644 passes null, so the folder decides who reads the file and the mode is not enforced to the
  // letter; writeNew has exactMode for that.
  if ((mode & 077) != 0) return createFile(path, access, nullptr);
  // Has to live until createFile returns, as the attributes point into it.
  Descriptor descriptor = descriptorFor(mode, false);
  if (!descriptor.ok()) return {Handle(), lastError("chmod", path)};
  return createFile(path, access, descriptor.attributes());
}

Result<Handle> openForWriting(const std::string& path, DWORD access) {
  // OPEN_EXISTING creates nothing: a missing file comes back as ENOENT, which append waits for.
  Handle file(::CreateFileW(wpath(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {Handle(), lastError("open", path)};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return {Handle(), Error("open " + path + ": not a regular file")};
  return {std::move(file), std::nullopt};
}

}  // namespace

// `old` must be what the file holds now: the bytes it shares with the new text are skipped without
// a look at the file, and a failed write is undone from it.
MaybeError RealSystem::rewrite(const std::string& path, const NewText& text,
                               std::optional<std::string_view> old, FileMode mode) {
  bool created = !old;
  auto opened =
      created ? createWithMode(path, GENERIC_WRITE, mode) : openForWriting(path, GENERIC_WRITE);
  if (!opened.ok()) return opened.error;
  HANDLE file = opened.value.get();
  // The new bytes go over the old ones and the file is cut to length after:
  // a write that fails then has only the part it overwrote to put back.
  std::string now = text.str();
  // Going from "port=1\n" to "port=2\n", the first 5 bytes agree and writing starts at offset 5. A
  // new file has nothing to skip.
  size_t same = created ? 0 : sameLeadingBytes(now, *old);
  size_t written = 0;
  DWORD err =
      writeAllAt(file, std::string_view(now).substr(same), static_cast<FileOffset>(same), written);
  if (err == 0) err = cutTo(file, static_cast<FileOffset>(now.size()));
  if (err == 0) return std::nullopt;
  if (created) {
    // Closed before deleting, since a file leaves its folder only when the last handle to it is
    // gone.
    opened.value.reset();
    (void)::DeleteFileW(wpath(path).c_str());
  } else {
    // Puts back just the stretch that was overwritten: with 40 bytes the same and 10 written,
    // bytes 40 to 49 of the old text. Where writing went past the old end, substr stops there and
    // the cut takes off the rest.
    size_t restored = 0;
    (void)writeAllAt(file, old->substr(same, written), static_cast<FileOffset>(same), restored);
    (void)cutTo(file, static_cast<FileOffset>(old->size()));
  }
  // Reports the error of the write, kept in `err`, because undoing has made calls of its own
  // since.
  return winError("write", path, err);
}

// Gives the size before the addition: 8 bytes added to a file of 50 return 50.
Result<FileOffset> RealSystem::append(const std::string& path, std::string_view data,
                                      FileMode mode) {
  bool created = false;
  auto opened = openForWriting(path, GENERIC_WRITE);
  // Other failures, such as a denied access, are returned as they are and lead to no new file.
  if (!opened.ok() && opened.error->code == ENOENT) {
    opened = createWithMode(path, GENERIC_WRITE, mode);
    created = opened.ok();
  }
  if (!opened.ok()) return {0, opened.error};
  HANDLE file = opened.value.get();
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) == 0) return {0, lastError("stat", path)};
  size_t written = 0;
  DWORD err = writeAllAt(file, data, size.QuadPart, written);
  if (err == 0) return {size.QuadPart, std::nullopt};
  // A failed addition leaves no trace: a file made for it is deleted, one that was there is cut
  // back to its old size.
  if (created) {
    opened.value.reset();
    (void)::DeleteFileW(wpath(path).c_str());
  } else {
    (void)cutTo(file, size.QuadPart);
  }
  return {0, winError("write", path, err)};
}

// Never creates a file: a missing one is an error.
MaybeError RealSystem::truncate(const std::string& path, FileOffset size) {
  auto opened = openForWriting(path, GENERIC_WRITE);
  if (!opened.ok()) return opened.error;
  if (DWORD err = cutTo(opened.value.get(), size)) return winError("truncate", path, err);
  return std::nullopt;
}

MaybeError RealSystem::writeNew(const std::string& path, const NewText& text, const Bytes& /*old*/,
                                FileMode mode, const std::optional<std::string>& like,
                                std::optional<FileMode> exactMode) {
  // Made with its final access list, before the first byte: a file that
  // takes the key is never readable by others. A file that replaces another
  // gets that one's list; the owner is whoever runs, as for any new file.
  Result<Handle> made;
  // An exact mode comes before the list of another file, and that before the plain mode. Unlike
  // the plain one, an exact 0644 sets the machine's list and does not leave the matter to the
  // folder.
  if (exactMode) {
    Descriptor descriptor = descriptorFor(*exactMode, false);
    if (!descriptor.ok()) return lastError("chmod", path);
    made = createFile(path, GENERIC_WRITE, descriptor.attributes());
  } else if (like) {
    CopiedDescriptor copied(*like);
    made = createFile(path, GENERIC_WRITE, copied.attributes());
  } else {
    made = createWithMode(path, GENERIC_WRITE, mode);
  }
  if (!made.ok()) return made.error;
  size_t written = 0;
  std::string now = text.str();
  if (DWORD err = writeAllAt(made.value.get(), now, 0, written))
    return winError("write", path, err);
  // Puts the bytes on the disk before the caller goes on, so that a rename which follows cannot
  // bring an unfinished file to the final name after a power cut.
  if (::FlushFileBuffers(made.value.get()) == 0) return lastError("sync", path);
  return std::nullopt;
}

// CreateHardLinkW takes the new name first, the reverse of this method. A name that is taken gives
// EEXIST, and one on another volume EXDEV.
MaybeError RealSystem::link(const std::string& from, const std::string& to) {
  if (::CreateHardLinkW(wpath(to).c_str(), wpath(from).c_str(), nullptr) == 0)
    return lastError("link", to);
  return std::nullopt;
}

// Replaces a file that already has the new name. Moving by copying is not allowed for, so another
// volume gives EXDEV and not a slow copy that could stop halfway.
MaybeError RealSystem::rename(const std::string& from, const std::string& to) {
  // Written through: the rename is on the disk when this returns.
  if (::MoveFileExW(wpath(from).c_str(), wpath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
    return lastError("rename", to);
  return std::nullopt;
}

// Every rename was written through (MOVEFILE_WRITE_THROUGH): there is
// nothing left to flush, and Windows flushes no folder by itself.
void RealSystem::flushFolder(const std::string& /*dir*/) {}

// Two paths to one file, through a link, a hard link or another spelling, give the same text. For
// device 7 and index 42 that is "inode 7 42".
std::string RealSystem::fileIdentity(const std::string& path) const {
  if (auto info = infoOf(path)) {
    FileStamp stamp = stampFrom(*info);
    return "inode " + std::to_string(stamp.device) + " " + std::to_string(stamp.inode);
  }
  // What cannot be opened has no index, so its path stands for it; the different first word keeps
  // the two forms from ever being equal.
  return "path " + cleanPath(linkTarget(path));
}

std::optional<FileStamp> RealSystem::stampOf(const std::string& path) const {
  auto info = infoOf(path);
  if (!info) return std::nullopt;
  return stampFrom(*info);
}

std::optional<FileMode> RealSystem::modeOf(const std::string& path) const {
  FileKind what = kind(path);
  if (what == FileKind::missing) return std::nullopt;
  bool folder = what == FileKind::directory;
  Security security;
  // An unreadable list shows as the owner's alone, so nothing is reported about others.
  if (!readSecurity(path, DACL_SECURITY_INFORMATION, security)) return folder ? 0700 : 0600;
  return modeFrom(security, folder);
}

std::vector<std::string> RealSystem::listDir(const std::string& dir) const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  // The search wants a pattern, hence the star. A folder that cannot be searched gives an empty
  // list, just as one without entries does.
  HANDLE search = ::FindFirstFileW(wpath(joinPath({dir, "*"})).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(search, &found) != 0);
  ::FindClose(search);
  return names;
}

// 0 means that the file could not be looked at; a file with a single name has 1.
unsigned RealSystem::hardLinks(const std::string& path) const {
  auto info = infoOf(path);
  return info ? static_cast<unsigned>(info->nNumberOfLinks) : 0;
}

bool RealSystem::canWrite(const std::string& path) const {
  DWORD attributes = ::GetFileAttributesW(wpath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  // Opening is the test, as it takes the whole access list into account, and nothing is written.
  // On a folder the same right means adding files. Only a denied access counts as no: a file that
  // another program has locked may be written later.
  Handle file = openPath(path, FILE_WRITE_DATA);
  return file || ::GetLastError() != ERROR_ACCESS_DENIED;
}

// The mode is not used: the new folder takes the list that its parent passes on, and setMode gives
// it another where that is needed.
MaybeError RealSystem::makeDir(const std::string& path, FileMode /*mode*/) {
  if (::CreateDirectoryW(wpath(path).c_str(), nullptr) == 0) return lastError("mkdir", path);
  return std::nullopt;
}

// The first call for a path stores its security and the mode that this shows as; later calls leave
// the stored one alone. So a file that began as 0646 can go to 0600, and setting 0646 again brings
// back its own list and not one of the two standard ones.
MaybeError RealSystem::setMode(const std::string& path, FileMode mode) {
  auto found = before_.find(path);
  if (found == before_.end()) {
    // Kept whole, so that undo gives back the very list the file had.
    Security security;
    // The owner is kept as well, because the machine's list changes it.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;
    if (!readSecurity(path, what, security)) return lastError("chmod", path);
    DWORD size = 0;
    ::MakeSelfRelativeSD(security.descriptor.pointer, nullptr, &size);
    std::string kept(size, '\0');
    // Makes one block without pointers, which can be kept in a string. The call refuses a
    // descriptor that already has that form, and its bytes are then copied as they are.
    if (::MakeSelfRelativeSD(security.descriptor.pointer, kept.data(), &size) == 0)
      kept = std::string(static_cast<const char*>(security.descriptor.pointer),
                         ::GetSecurityDescriptorLength(security.descriptor.pointer));
    // The mode is read here, while the old list is still in place.
    found = before_.emplace(path, Before{kept, modeOf(path).value_or(0)}).first;
  }
  DWORD err = ERROR_SUCCESS;
  if (mode == found->second.mode) {
    auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(found->second.descriptor.data());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Whether the list was cut off from the folder above is restored too; otherwise a file that
    // used to inherit would keep its entries and miss later changes to the folder.
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    err = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wpath(path).c_str()), SE_FILE_OBJECT, what,
                                  owner, nullptr, dacl, nullptr);
  } else {
    // A folder's entries have to be inheritable, so the text depends on what the path is.
    Descriptor descriptor = descriptorFor(mode, kind(path) == FileKind::directory);
    err = descriptor.ok() ? descriptor.applyTo(path) : ::GetLastError();
  }
  if (err != ERROR_SUCCESS) return winError("chmod", path, err);
  return std::nullopt;
}

MaybeError RealSystem::removeDir(const std::string& path) {
  if (::RemoveDirectoryW(wpath(path).c_str()) == 0) return lastError("remove", path);
  return std::nullopt;
}

// Tries the plain deletion first and touches attributes only when it was denied and the file is
// read-only.
MaybeError RealSystem::removeFile(const std::string& path) {
  std::wstring name = wpath(path);
  if (::DeleteFileW(name.c_str()) != 0) return std::nullopt;
  DWORD err = ::GetLastError();
  // A read-only file is removed as on the other systems, where a file's own
  // mode does not keep it.
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (::SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) != 0)) {
    // When the second attempt fails too, its error is the one reported, and the attribute is put
    // back so that the file is left as it was.
    if (::DeleteFileW(name.c_str()) != 0) return std::nullopt;
    err = ::GetLastError();
    (void)::SetFileAttributesW(name.c_str(), attributes);
  }
  return winError("remove", path, err);
}

// Keeps other processes out, not a second call on the same thread, which a Windows mutex lets
// through.
Result<std::unique_ptr<Lock>> RealSystem::lock(const std::string& dir, const std::string& shownAs) {
  // A named mutex, which leaves nothing on the disk and goes with the
  // process that holds it, however it ends. Elevated runs meet in the
  // machine's namespace, others in their session's.
  std::uint64_t hash = 14695981039346656037ULL;
  // Folds the name into 64 bits: a mutex name has limited length, and a backslash in it would be
  // taken for a namespace.
  for (wchar_t c : folderIdentity(dir)) {
    hash ^= static_cast<std::uint64_t>(c);
    hash *= 1099511628211ULL;
  }
  std::wstring name = L"vorlhub-codex-gateway-installer-" + hexOf(hash);
  // When the machine-wide mutex cannot be made, the run falls back to its session's.
  HANDLE mutex = isRoot() ? ::CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str()) : nullptr;
  if (mutex == nullptr) mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  if (mutex == nullptr) return {nullptr, lastError("lock", dir)};
  // Owns the handle from here, so the early returns below close it.
  Handle owned(mutex);
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  bool said = false;
  for (;;) {
    // Waits in slices of 20 ms, which lets the loop look at the clock in between and still take
    // the lock soon after it is released.
    DWORD got = ::WaitForSingleObject(mutex, 20);
    // Abandoned: a run that held it was killed; its files are whole.
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) break;
    if (got != WAIT_TIMEOUT) return {nullptr, lastError("lock", dir)};
    auto waited = Clock::now() - start;
    // Looked at after a wait has failed, so even a patience of zero gives one attempt.
    if (waited >= lockPatience())
      return {nullptr, Error("another run of the installer holds " + shownAs +
                             "; try again when it has finished")};
    // A run that holds the lock for less than a second causes no message; a longer one causes a
    // single message.
    if (!said && waited >= std::chrono::seconds(1)) {
      writeStderr("Waiting for another run of the installer on " + shownAs + "\u2026\n");
      said = true;
    }
  }
  // Hands the held mutex to the object whose destructor releases it.
  return {std::make_unique<MutexLock>(std::move(owned)), std::nullopt};
}

// --- Programs ----------------------------------------------------------------

void RealSystem::runQuietly(const std::string& program, const std::vector<std::string>& args) {
  // The namespace is spelled out because the plain name would find this method again and call it
  // without end; the same goes for the three below.
  installer::runQuietly(program, args);
}

std::optional<int> RealSystem::runWithInput(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::string_view input) {
  return installer::runWithInput(program, args, input, {});
}

Finished RealSystem::runReading(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input) {
  return installer::runReading(program, args, input);
}

Bounded RealSystem::runBounded(const std::string& program, const std::vector<std::string>& args,
                               int seconds, size_t maxOutput) {
  return installer::runBounded(program, args, seconds, maxOutput);
}

std::optional<std::string> RealSystem::userName() const {
  wchar_t name[257];
  // Room for 256 characters and the closing zero. The size that comes back counts that zero, so
  // one is taken off below.
  DWORD size = 257;
  if ((::GetUserNameW(name, &size) == 0) || size == 0) return std::nullopt;
  return narrow(std::wstring_view(name, size - 1));
}

MaybeError RealSystem::randomBytes(unsigned char* into, size_t size) {
  // With BCRYPT_USE_SYSTEM_PREFERRED_RNG the system chooses the generator, and the null handle in
  // front is required.
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, into, static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return Error("random bytes: the system gave none");
  return std::nullopt;
}

// --- What differs from the other systems --------------------------------------

Result<std::string> RealSystem::homeFolder() const {
  // The system is asked for the profile folder, so the answer does not hang on environment
  // variables, which a caller may have changed.
  if (auto profile = knownFolder(FOLDERID_Profile)) return {*profile, std::nullopt};
  return {"", Error("the profile folder of this user is not known")};
}

MachineCodexFiles RealSystem::machineCodexFiles() const {
  // The usual place serves when the system does not name the folder.
  std::string data = knownFolder(FOLDERID_ProgramData).value_or("C:\\ProgramData");
  return {joinPath({data, "OpenAI", "Codex", "requirements.toml"}), ""};
}

// Names those who may read. Where nobody else can, or others can only write, there is no name to
// give and general words stand in.
std::string RealSystem::othersAccess(const std::string& path, FileMode /*mode*/) const {
  Security security;
  if (!readSecurity(path, DACL_SECURITY_INFORMATION, security)) return "its access list";
  Others others = othersIn(security.dacl);
  return others.readers.empty() ? "its access list" : joinedNames(others.readers);
}

std::string RealSystem::madePrivateNote(const std::string& path, FileMode /*mode*/) const {
  return "Made " + path + " private (readable by this user alone)";
}

// Reads the present list from the file, not from `from`, so it has to be called before the change.
// For Users as the one reader and 0600 as the new mode it gives "access: BUILTIN\Users -> this
// user alone".
std::string RealSystem::accessChange(const std::string& path, FileMode /*from*/,
                                     FileMode to) const {
  std::string now = othersAccess(path, 0);
  if (accessFor(to) == Access::user) return "access: " + now + " -> this user alone";
  const Sids& known = sids();
  return "access: " + now + " -> " + accountName(known.administrators) + ", " +
         accountName(known.system) + "; read by " + accountName(known.users);
}

// The old mode does not matter, since the machine's list is set whole; a folder's value has the
// bits for entering it as well.
FileMode RealSystem::readableByEveryone(FileMode /*mode*/, FileKind kind) const {
  return kind == FileKind::directory ? 0755 : 0644;
}

// --- The registry --------------------------------------------------------------

Result<std::optional<RegistryValue>> RealSystem::registryValue(const std::string& key,
                                                               const std::string& name) const {
  HKEY opened = nullptr;
  LSTATUS err = ::RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_QUERY_VALUE, &opened);
  // A key that does not exist is an answer, not a failure: both value and error are empty, as for
  // a missing value below.
  if (err == ERROR_FILE_NOT_FOUND) return {std::nullopt, std::nullopt};
  if (err != ERROR_SUCCESS) return {std::nullopt, winError("open registry key", key, err)};
  std::wstring value = wide(name);
  DWORD type = 0;
  DWORD size = 0;
  // Asks for the size first. The bytes are then kept raw together with their type, so
  // setRegistryValue can write back exactly what was there.
  err = ::RegQueryValueExW(opened, value.c_str(), nullptr, &type, nullptr, &size);
  std::string data(size, '\0');
  if (err == ERROR_SUCCESS)
    err = ::RegQueryValueExW(opened, value.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &size);
  ::RegCloseKey(opened);
  if (err == ERROR_FILE_NOT_FOUND) return {std::nullopt, std::nullopt};
  if (err != ERROR_SUCCESS)
    return {std::nullopt, winError("read registry value", key + "\\" + name, err)};
  // The second call says how much it really stored, which can be less than the first one
  // announced.
  data.resize(size);
  return {RegistryValue{type, data}, std::nullopt};
}

MaybeError RealSystem::setRegistryValue(const std::string& key, const std::string& name,
                                        const RegistryValue& value) {
  HKEY opened = nullptr;
  // Opens the key, or creates it with the parents that are missing, so callers need not prepare
  // anything.
  LSTATUS err = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (err != ERROR_SUCCESS) return winError("open registry key", key, err);
  // The result is kept while the key is flushed and closed, so the handle is closed on failure
  // too.
  err = ::RegSetValueExW(opened, wide(name).c_str(), 0, value.type,
                         reinterpret_cast<const BYTE*>(value.data.data()),
                         static_cast<DWORD>(value.data.size()));
  ::RegFlushKey(opened);
  ::RegCloseKey(opened);
  if (err != ERROR_SUCCESS) return winError("write registry value", key + "\\" + name, err);
  return std::nullopt;
}

MaybeError RealSystem::removeRegistryValue(const std::string& key, const std::string& name) {
  HKEY opened = nullptr;
  LSTATUS err = ::RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &opened);
  // A key that is gone has no such value either, so the aim is reached; a missing value is treated
  // alike below. Removing twice is therefore no error.
  if (err == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (err != ERROR_SUCCESS) return winError("open registry key", key, err);
  err = ::RegDeleteValueW(opened, wide(name).c_str());
  ::RegFlushKey(opened);
  ::RegCloseKey(opened);
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND)
    return winError("remove registry value", key + "\\" + name, err);
  return std::nullopt;
}

void RealSystem::removeEmptyRegistryKey(const std::string& key, const std::string& keep) {
  // Climbs from `key` towards `keep` and stops before it: with Software\A\B and Software it can
  // delete B and then A. Comparing lengths ends the climb also when `keep` is not above `key` at
  // all.
  for (std::string at = key; !at.empty() && at != keep && at.size() > keep.size();) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, wide(at).c_str(), 0, KEY_QUERY_VALUE, &opened) !=
        ERROR_SUCCESS)
      return;
    DWORD keys = 0;
    DWORD values = 0;
    LSTATUS err = ::RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &keys, nullptr, nullptr,
                                     &values, nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(opened);
    // A key with something in it stays, and so do its parents, which are then not empty either.
    if (err != ERROR_SUCCESS || keys != 0 || values != 0) return;
    if (::RegDeleteKeyW(HKEY_CURRENT_USER, wide(at).c_str()) != ERROR_SUCCESS) return;
    size_t slash = at.rfind('\\');
    // Without a backslash there is no parent left, and the empty text ends the loop.
    at = slash == std::string::npos ? std::string() : at.substr(0, slash);
  }
}

void RealSystem::announceEnvironmentChange() {
  // Each window that does not answer costs the broadcast its time-out: the
  // run goes on after 5 s at most, whatever the windows do.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The broadcast has a thread of its own because its time-out applies to each window, so it can
  // take far longer than 5 s in total. The handle is captured by value, as this function may have
  // returned by then.
  std::thread([done] {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                          reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000,
                          &result);
    if (done != nullptr) ::SetEvent(done);
  }).detach();
  // The event is left open, since the thread may still signal it after the wait has ended. Without
  // an event there is nothing to wait on, and the run goes on at once.
  if (done != nullptr) ::WaitForSingleObject(done, 5000);
}

}  // namespace installer
