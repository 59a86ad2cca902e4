#include "key_command.hpp"

#include "constants.hpp"

namespace installer {

KeyCommand shKeyCommand() {
  // Where there is no key yet (a user of an enforced machine who never
  // installed), Codex shows what the command wrote, after its retries: that
  // says what to do, not cat's "No such file or directory".
  std::string keyFile = "${CODEX_HOME:-$HOME/.codex}/" + std::string(kKeyFileName);
  std::string printKey = "f=\"" + keyFile +
                         "\"; [ -s \"$f\" ] && exec cat \"$f\"; echo \"no tenant key in $f: run " +
                         std::string(kProgramName) + "\" >&2; exit 1";
  return {"/bin/sh", {"-c", printKey}};
}

KeyCommand cmdKeyCommand() {
  const std::string file(kKeyFileName);
  // Measured under Wine's cmd.exe with a profile folder "C:\users\John
  // Smith" and a CODEX_HOME of "C:\My Codex (x) & co": an IF with an ELSE,
  // or with two commands in its body, ran its second command either way
  // there, so each IF here has one command of its own. TYPE and FOR split
  // a path at its spaces, CD does not: the key is read from its own
  // folder, and a folder that is not there, or a file that is empty, has
  // no key.
  std::string line =
      "set P=!USERPROFILE!\\.codex&(if defined CODEX_HOME set P=!CODEX_HOME!)&set S=0&"
      "(cd /d !P! 2>nul&&for %k in (" +
      file + ") do set S=%~zk0)&(if !S! EQU 0 >&2 echo no tenant key in !P!\\" + file + ": run " +
      std::string(kProgramName) + ")&(if !S! EQU 0 exit /b 1)&type " + file;
  return {"cmd.exe", {"/d", "/e:on", "/v:on", "/s", "/c", line}};
}

}  // namespace installer
