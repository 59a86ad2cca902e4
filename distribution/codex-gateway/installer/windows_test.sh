#!/usr/bin/env bash
# The Windows build under Wine (Debian's wine64), in a prefix of its own in
# a scratch folder, whose wineserver is ended at the end; every wait is
# bounded, and every Wine process runs in a network namespace with loopback
# alone. The user is "John Smith": the profile folder's name holds a space.
#   windows_test.sh BUILD SCENARIO
# BUILD is the Windows cross build (scripts/windows); SCENARIO one of unit,
# runs, enforce, codex, online, killed. Exit status 77 (skipped), with the
# reason, where Wine, mingw-w64, the build, Codex for Windows or a network
# namespace is missing.
set -euo pipefail
build=$(cd "$1" 2>/dev/null && pwd || echo "$1")
scenario=$2
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
installer=$build/codex-gateway-installer.exe
tools=$build/distribution/codex-gateway/installer

skip() {
  echo "SKIPPED: $*"
  exit 77
}
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || skip "no wine64 (scripts/bootstrap installs Debian's wine64)"
command -v x86_64-w64-mingw32-gcc >/dev/null || skip "no mingw-w64 (gcc-mingw-w64-x86-64)"
[ -f "$installer" ] && [ -f "$tools/win-helper.exe" ] ||
  skip "no Windows build with its tests in $build (scripts/windows makes it)"
[ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null ||
  skip "cannot make a network namespace here (unshare -n, as root)"

scratch=$(mktemp -d)
prefix=$scratch/prefix
cleanup() {
  WINEPREFIX=$prefix timeout 30 "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$prefix timeout 30 "$wineserver" -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/unix-home" "$scratch/out"
profile="$prefix/drive_c/users/John Smith"
winprofile='C:\users\John Smith'
url=https://gw.example.test/team/v1
extra=()

fail() {
  echo "FAIL: $scenario: $*" >&2
  for f in "$scratch"/out/*; do
    [ -f "$f" ] && [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; cat "$f" >&2; }
  done
  exit 1
}

# A Windows program with an environment made from scratch, as Windows
# would start it; `extra` adds variables.
win() {
  env -i HOME="$scratch/unix-home" PATH=/usr/bin:/bin LANG=C.UTF-8 USER="John Smith" \
    LOGNAME="John Smith" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    "${extra[@]}" timeout 120 unshare -n "$wine" "$@"
}
run() { win "$installer" "$@"; }
helper() { win "$tools/win-helper.exe" "$@"; }

# The prefix, with the one function of bcryptprimitives.dll that Rust's
# standard library needs and Wine 8 lacks.
win cmd /c exit >/dev/null 2>&1 || fail "wine could not make its prefix"
x86_64-w64-mingw32-gcc -shared -O2 -o "$prefix/drive_c/windows/system32/bcryptprimitives.dll" \
  "$here/test_tools/process_prng.c" "$here/test_tools/process_prng.def"
[ -d "$profile" ] || fail "no profile folder at $profile"

# Every file of the profile and of the machine's Codex folder, and the
# user's environment and the installer's key in the registry.
snapshot() {
  local roots=("users/John Smith")
  [ -e "$prefix/drive_c/ProgramData/OpenAI" ] && roots+=(ProgramData/OpenAI)
  (cd "$prefix/drive_c" && find "${roots[@]}" -path '*/Temp' -prune -o -path '*/AppData' -prune \
    -o -print | LC_ALL=C sort | while IFS= read -r f; do
    if [ -f "$f" ]; then echo "$f $(sha256sum <"$f" | cut -c1-16)"; else echo "$f/"; fi
  done)
  win reg query 'HKCU\Environment' 2>/dev/null | tr -d '\r' | grep -v '^$' || true
  win reg query 'HKCU\Software\vorlhub' /s 2>/dev/null | tr -d '\r' | grep -v '^$' || true
}

value() { # NAME: the value of HKCU\Environment, with its type
  win reg query 'HKCU\Environment' /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v n="$1" '$1 == n { $1 = ""; sub(/^ +/, ""); print }'
}

expect_out() { # FILE TEXT: FILE is exactly TEXT and a line end
  [ "$(cat "$1")" = "$2" ] || fail "$(basename "$1") is not what was expected:
$2"
}

has_line() { grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks the line: $2"; }

case $scenario in
unit)
  win "$tools/installer_tests.exe" >"$scratch/out/tests" 2>&1 || fail "the Windows unit tests failed"
  grep -E '^\[  PASSED  \] [0-9]+ tests' "$scratch/out/tests"
  ;;

runs)
  # What the user had: a config.toml of their own that chooses another
  # provider, and a key of their own in their environment, one that names
  # another variable.
  mkdir -p "$profile/.codex"
  printf 'model = "o3"\nmodel_provider = "azure"\n\n[model_providers.azure]\nname = "Azure"\nbase_url = "https://azure.example.test/v1"\n' \
    >"$profile/.codex/config.toml"
  cp "$profile/.codex/config.toml" "$scratch/config.before"
  win reg add 'HKCU\Environment' /v OPENAI_API_KEY /t REG_EXPAND_SZ /d 'sk-own-%KEYS%' /f >/dev/null
  # A .bashrc of Git Bash's that sends its Codex elsewhere: no startup file
  # is a store on Windows, and none is read for CODEX_HOME.
  printf 'export CODEX_HOME=~/elsewhere\n' >"$profile/.bashrc"
  snapshot >"$scratch/before"

  echo sk_vorl_first_key | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install"
  has_line "$scratch/out/install" "Wrote openai_base_url to $winprofile\\.codex\\config.toml"
  has_line "$scratch/out/install" "Wrote the tenant key to $winprofile\\.codex\\vorl-gateway.key"
  has_line "$scratch/out/install" 'Wrote gateway exports to HKCU\Environment'
  if grep -q CODEX_HOME "$scratch/out/install"; then fail "install read a startup file"; fi
  [ "$(cat "$profile/.codex/vorl-gateway.key")" = sk_vorl_first_key ] || fail "the key file"
  [ "$(od -An -c "$profile/.codex/vorl-gateway.key" | tr -d ' \n' | tail -c 2)" = '\n' ] ||
    fail "the key file does not end with a line feed alone"
  python3 -c 'import sys, tomllib; c = tomllib.load(open(sys.argv[1], "rb")); assert c["model_provider"] == "vorl-gateway" and c["model_providers"]["vorl-gateway"]["auth"]["command"] == "cmd.exe", c' \
    "$profile/.codex/config.toml" || fail "config.toml is not what Codex should read"
  grep -q '^# vorlhub Codex gateway disabled: model_provider = "azure"$' \
    "$profile/.codex/config.toml" || fail "the user's model_provider is not disabled"
  [ "$(value OPENAI_API_KEY)" = "REG_SZ sk_vorl_first_key" ] || fail "HKCU\\Environment: $(value OPENAI_API_KEY)"
  [ "$(value OPENAI_BASE_URL)" = "REG_SZ $url" ] || fail "HKCU\\Environment: $(value OPENAI_BASE_URL)"
  # The key file's access list as Wine keeps it: no one but the user (and
  # the machine's own accounts).
  helper acl "$winprofile\\.codex\\vorl-gateway.key" >"$scratch/out/acl"
  if grep -q ';;;WD)' "$scratch/out/acl"; then fail "others may read the key file"; fi

  echo sk_vorl_second_key | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "second install"
  [ "$(cat "$profile/.codex/vorl-gateway.key")" = sk_vorl_second_key ] || fail "the second key"
  [ "$(value OPENAI_API_KEY)" = "REG_SZ sk_vorl_second_key" ] || fail "the second key in force"
  [ "$(grep -c '>>> vorlhub Codex gateway >>>' "$profile/.codex/config.toml")" = 1 ] ||
    fail "two blocks in config.toml"

  # A dry run of an install and of the uninstall: nothing written, no key
  # shown, the user's own included.
  snapshot >"$scratch/installed"
  echo sk_vorl_third_key | run -silent -dry-run -gateway "$url" -api-key - >"$scratch/out/dry" 2>&1 ||
    fail "dry run of an install"
  run -silent -dry-run -uninstall >>"$scratch/out/dry" 2>&1 || fail "dry run of the uninstall"
  snapshot >"$scratch/after-dry"
  cmp -s "$scratch/installed" "$scratch/after-dry" || fail "a dry run changed something: $(diff "$scratch/installed" "$scratch/after-dry")"
  for key in sk_vorl_second_key sk_vorl_third_key sk-own; do
    if grep -qF "$key" "$scratch/out/dry"; then fail "the dry run shows $key"; fi
  done
  has_line "$scratch/out/dry" '--- HKCU\Environment'
  [ "$(grep -c '^Nothing was written (-dry-run).$' "$scratch/out/dry")" = 2 ] || fail "dry run's last line"

  run -silent -verify >"$scratch/out/verify" 2>&1 || fail "-verify after the install"
  has_line "$scratch/out/verify" "OK: $winprofile\\.codex\\vorl-gateway.key holds the tenant key that Codex sends (sk_vorl_…), readable by this user alone."
  if grep -q CODEX_HOME "$scratch/out/verify"; then fail "-verify read a startup file"; fi
  # The admin's check: the gateway and key expected, the report as JSON
  # on standard output alone, its lines those of the text.
  echo sk_vorl_second_key | run -silent -verify -gateway "$url" -api-key - >"$scratch/out/verify" 2>&1 ||
    fail "-verify with the gateway and key expected"
  has_line "$scratch/out/verify" "OK: the gateway is the expected $url."
  has_line "$scratch/out/verify" "OK: the key file holds the expected tenant key."
  if echo sk_vorl_rotated | run -silent -verify -gateway "$url" -api-key - >"$scratch/out/verify" 2>&1; then
    fail "-verify passes another key than the one expected"
  fi
  has_line "$scratch/out/verify" "FAIL: the key file holds another tenant key than the one given."
  run -silent -verify >"$scratch/out/text" 2>/dev/null || fail "-verify for the JSON's lines"
  run -silent -verify -json >"$scratch/out/json" 2>"$scratch/out/json-err" || fail "-verify -json"
  python3 - "$scratch/out/json" "$scratch/out/text" "$winprofile" "$url" <<'EOF' || fail "-verify -json is not the report"
import json, sys
report = json.loads(open(sys.argv[1], encoding="utf-8").read())
text = [line.rstrip("\r\n") for line in open(sys.argv[2], encoding="utf-8") if line.strip()]
assert report["status"] == "ok" and report["home"] == sys.argv[3] and report["gateway"] == sys.argv[4], report
assert [line["text"] for line in report["lines"]] == text, (report, text)
EOF

  # A key file that others may read is a FAIL that names them, a dry run
  # shows the change of its access, and the next install makes it private
  # again.
  chmod o+r "$profile/.codex/vorl-gateway.key"
  if run -silent -verify >"$scratch/out/verify" 2>&1; then fail "-verify passes a key file others may read"; fi
  has_line "$scratch/out/verify" "FAIL: $winprofile\\.codex\\vorl-gateway.key can be read by other users (Everyone); run the installer to make it private."
  echo sk_vorl_second_key | run -silent -dry-run -gateway "$url" -api-key - >"$scratch/out/dry" 2>&1 ||
    fail "dry run over a key file others may read"
  has_line "$scratch/out/dry" "access: Everyone -> this user alone"
  echo sk_vorl_second_key | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install over a key file others may read"
  has_line "$scratch/out/install" "Made $winprofile\\.codex\\vorl-gateway.key private (readable by this user alone)"
  run -silent -verify >"$scratch/out/verify" 2>&1 || fail "-verify after making the key file private"

  run -silent -uninstall >"$scratch/out/uninstall" 2>&1 || fail "uninstall"
  has_line "$scratch/out/uninstall" "Uninstalled. Fully quit Codex so it drops the old configuration."
  cmp -s "$scratch/config.before" "$profile/.codex/config.toml" || fail "config.toml did not come back"
  snapshot >"$scratch/after"
  cmp -s "$scratch/before" "$scratch/after" ||
    fail "uninstall did not give everything back: $(diff "$scratch/before" "$scratch/after")"
  [ "$(value OPENAI_API_KEY)" = 'REG_EXPAND_SZ sk-own-%KEYS%' ] || fail "the user's key: $(value OPENAI_API_KEY)"

  # Answers piped in, one a line, reach the terminal's prompts.
  extra=(VORL_INSTALLER_CLI=1)
  printf '%s\n' "$url" sk_vorl_prompted | run >"$scratch/out/prompts" 2>&1 ||
    fail "install with piped answers"
  extra=()
  has_line "$scratch/out/prompts" "Wrote the tenant key to $winprofile\\.codex\\vorl-gateway.key"
  [ "$(cat "$profile/.codex/vorl-gateway.key")" = sk_vorl_prompted ] || fail "the prompted key"

  # -codex-only over that install: Codex's two files alone, and
  # HKCU\Environment as the uninstall leaves it, the user's key back. The
  # profile is kept in git: the key file is named.
  mkdir "$profile/.git"
  echo sk_vorl_codex_only | run -silent -codex-only -gateway "$url" -api-key - >"$scratch/out/codex-only" 2>&1 ||
    fail "-codex-only"
  expect_out "$scratch/out/codex-only" "Wrote openai_base_url to $winprofile\\.codex\\config.toml
Wrote the tenant key to $winprofile\\.codex\\vorl-gateway.key
Took the gateway exports out of HKCU\\Environment
Note: $winprofile\\.codex\\vorl-gateway.key is in the git repository at $winprofile: the tenant key is in that file now; keep it out of commits.

$(sed -n '/^Installed/,$p' "$scratch/out/prompts")"
  [ "$(value OPENAI_API_KEY)" = 'REG_EXPAND_SZ sk-own-%KEYS%' ] || fail "-codex-only: the user's key: $(value OPENAI_API_KEY)"
  [ -z "$(value OPENAI_BASE_URL)" ] || fail "-codex-only left $(value OPENAI_BASE_URL)"
  if win reg query 'HKCU\Software\vorlhub' >/dev/null 2>&1; then fail "-codex-only left the installer's key"; fi
  [ "$(cat "$profile/.codex/vorl-gateway.key")" = sk_vorl_codex_only ] || fail "-codex-only: the key file"
  # The user's own key is back in their environment, which -verify judges
  # as on other systems; the key Codex sends is the key file's.
  run -silent -verify >"$scratch/out/verify" 2>&1 || true
  has_line "$scratch/out/verify" "OK: $winprofile\\.codex\\vorl-gateway.key holds the tenant key that Codex sends (sk_vorl_…), readable by this user alone."
  echo sk_vorl_codex_only | run -silent -codex-only -gateway "$url" -api-key - >"$scratch/out/codex-only" 2>&1 ||
    fail "-codex-only again"
  if grep -q '^Took' "$scratch/out/codex-only"; then fail "-codex-only took out what was no more"; fi
  rmdir "$profile/.git"
  run -silent -uninstall >/dev/null 2>&1 || fail "uninstall after the prompts"
  snapshot >"$scratch/after"
  cmp -s "$scratch/before" "$scratch/after" ||
    fail "-codex-only and the uninstall did not give everything back: $(diff "$scratch/before" "$scratch/after")"

  # -mobileconfig writes the profile for Macs as on any system: their own
  # /bin/sh prints the key there.
  run -mobileconfig 'C:\codex-gateway.mobileconfig' -gateway "$url" >"$scratch/out/profile" 2>&1 ||
    fail "-mobileconfig"
  python3 - "$prefix/drive_c/codex-gateway.mobileconfig" <<'EOF' || fail "the profile's requirement"
import base64, plistlib, sys, tomllib
profile = plistlib.load(open(sys.argv[1], "rb"))
forced = profile["PayloadContent"][0]["PayloadContent"]["com.openai.codex"]["Forced"][0]
text = base64.b64decode(forced["mcx_preference_settings"]["requirements_toml_base64"])
assert tomllib.loads(text.decode())["model_providers"]["vorl-gateway"]["auth"]["command"] == "/bin/sh"
EOF

  # -user has no Windows form; the wrong-option lines come first.
  if run -silent -user bob >"$scratch/out/user" 2>&1; then fail "-user went through"; fi
  expect_out "$scratch/out/user" "error: -user is not available on Windows"
  set +e
  run -user bob -bogus >"$scratch/out/user" 2>&1
  status=$?
  set -e
  [ "$status" = 2 ] || fail "-user with a wrong option: status $status"
  has_line "$scratch/out/user" "flag provided but not defined: -bogus"
  ;;

enforce)
  requirements="$prefix/drive_c/ProgramData/OpenAI/Codex/requirements.toml"
  winrequirements='C:\ProgramData\OpenAI\Codex\requirements.toml'
  run -enforce -dry-run -gateway "$url" >"$scratch/out/dry" 2>&1 || fail "-enforce -dry-run"
  [ ! -e "$prefix/drive_c/ProgramData/OpenAI" ] || fail "a dry run made the folder"
  has_line "$scratch/out/dry" "+++ $winrequirements"
  run -enforce -gateway "$url" >"$scratch/out/enforce" 2>&1 || fail "-enforce"
  has_line "$scratch/out/enforce" "Wrote the gateway provider requirement to $winrequirements"
  python3 -c 'import sys, tomllib; c = tomllib.load(open(sys.argv[1], "rb")); p = c["model_providers"]["vorl-gateway"]; assert c["model_provider"] == "vorl-gateway" and p["auth"]["command"] == "cmd.exe" and p["base_url"] == sys.argv[2], c' \
    "$requirements" "$url" || fail "requirements.toml is not the requirement"
  # The access lists as Wine keeps them (the Administrators' and SYSTEM's
  # entries and BUILTIN\Users' it cannot keep; the unit tests read back
  # what the run sets): nobody else may write the folder or the file.
  helper acl 'C:\ProgramData\OpenAI\Codex' "$winrequirements" >"$scratch/out/acl"
  python3 - "$scratch/out/acl" <<'EOF' || fail "others may write the machine's requirement"
import re, sys
for line in open(sys.argv[1]):
    for flags, rights, who in re.findall(r"\(A;([A-Z]*);([^;]*);;;([^)]*)\)", line):
        if who in ("WD", "BU", "AU"):
            mask = {"FA": 0x1F01FF, "FR": 0x120089, "FW": 0x120116, "FX": 0x1200A0}.get(rights)
            mask = mask if mask is not None else int(rights, 16)
            # No write, append, delete, access list or owner change.
            assert mask & 0x000D0156 == 0, line
EOF
  # Again: the same file, the folder the Administrator's.
  run -enforce -gateway "$url" >"$scratch/out/enforce" 2>&1 || fail "-enforce again"
  run -silent -verify >"$scratch/out/verify" 2>&1 || true
  has_line "$scratch/out/verify" "OK: $winrequirements holds every user of this machine to the gateway provider."
  # An admin's allow-list without the gateway provider is theirs to change.
  cp "$requirements" "$scratch/ours"
  printf 'allowed_model_providers = ["openai"]\n' >"$requirements"
  if run -enforce -gateway "$url" >"$scratch/out/refused" 2>&1; then fail "-enforce over an allow-list without the gateway"; fi
  has_line "$scratch/out/refused" "error: $winrequirements allows only other model providers (allowed_model_providers): add \"vorl-gateway\" to that list, or remove it, first"
  cp "$scratch/ours" "$requirements"
  run -enforce -uninstall >"$scratch/out/removed" 2>&1 || fail "-enforce -uninstall"
  has_line "$scratch/out/removed" "Removed the gateway provider requirement from $winrequirements"
  [ ! -s "$requirements" ] || fail "a requirement the install made is left with lines: $(cat "$requirements")"
  ;;

codex)
  codex=$("$repo/scripts/codex-cli" --where-windows)
  [ -f "$codex" ] || skip "no Codex for Windows at $codex; scripts/bootstrap installs it"
  ln -s "$(dirname "$codex")" "$prefix/drive_c/codex"
  extra=('WINEPATH=C:\codex')
  win codex.exe --version >"$scratch/out/version" 2>&1 || fail "codex.exe --version"
  grep -q '^codex-cli 0.177.4' "$scratch/out/version" || fail "codex.exe --version"

  # The key's way to Codex: the auth command, run exactly as Codex runs
  # it (each argument quoted by Rust's rules, in the folder it names),
  # prints the key file's key.
  auth_output() { # CONFIG FILE (TOML) or JSON of the verdict, FORMAT
    python3 - "$1" "$2" >"$scratch/command" <<'EOF'
import json, sys, tomllib
if sys.argv[2] == "toml":
    provider = tomllib.load(open(sys.argv[1], "rb"))["model_providers"]["vorl-gateway"]
    cwd = "C:\\"
else:
    provider = json.loads(open(sys.argv[1]).readline())["configRequirements"]["requirements"]["modelProviders"]["vorl-gateway"]
    cwd = provider["auth"]["cwd"]
print("\0".join([cwd, provider["auth"]["command"]] + provider["auth"]["args"]), end="")
EOF
    local args=()
    while IFS= read -r -d '' arg; do args+=("$arg"); done < <(cat "$scratch/command"; printf '\0')
    helper run "${args[@]}"
  }

  echo sk_vorl_codex_key | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install"
  win codex.exe app-server --print-startup-config >"$scratch/out/startup" 2>/dev/null ||
    fail "codex.exe does not load the configuration"
  grep -q '"appServerVersion":"0.177.4"' "$scratch/out/startup" || fail "no startup configuration"
  auth_output "$profile/.codex/config.toml" toml >"$scratch/out/auth" 2>"$scratch/out/auth-err" ||
    fail "the auth command of config.toml failed"
  [ "$(tr -d '\r' <"$scratch/out/auth")" = sk_vorl_codex_key ] || fail "the auth command printed another key"
  run -silent -verify >"$scratch/out/verify" 2>&1 || fail "-verify with codex.exe on PATH"
  has_line "$scratch/out/verify" "OK: the Codex on PATH (0.177.4) loads this configuration."

  # After -codex-only, with nothing of ours in the user's environment, the
  # key still reaches Codex from the key file.
  echo sk_vorl_codex_only | run -silent -codex-only -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "-codex-only"
  [ -z "$(value OPENAI_API_KEY)" ] || fail "-codex-only left $(value OPENAI_API_KEY)"
  win codex.exe app-server --print-startup-config >"$scratch/out/startup" 2>/dev/null ||
    fail "codex.exe does not load the configuration after -codex-only"
  auth_output "$profile/.codex/config.toml" toml >"$scratch/out/auth" || fail "the auth command after -codex-only"
  [ "$(tr -d '\r' <"$scratch/out/auth")" = sk_vorl_codex_only ] || fail "the auth command after -codex-only"
  run -silent -verify >"$scratch/out/verify" 2>&1 || fail "-verify after -codex-only"
  has_line "$scratch/out/verify" "OK: the Codex on PATH (0.177.4) loads this configuration."
  echo sk_vorl_codex_key | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install after -codex-only"

  # CODEX_HOME in a folder whose name cmd.exe would read as commands.
  codex_home='C:\My Codex (x) & co'
  mkdir -p "$prefix/drive_c/My Codex (x) & co"
  extra=('WINEPATH=C:\codex' "CODEX_HOME=$codex_home")
  echo sk_vorl_elsewhere | run -silent -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install into CODEX_HOME"
  has_line "$scratch/out/install" "Wrote the tenant key to $codex_home\\vorl-gateway.key"
  auth_output "$prefix/drive_c/My Codex (x) & co/config.toml" toml >"$scratch/out/auth" ||
    fail "the auth command with CODEX_HOME failed"
  [ "$(tr -d '\r' <"$scratch/out/auth")" = sk_vorl_elsewhere ] || fail "the auth command with CODEX_HOME"
  extra=('WINEPATH=C:\codex')

  # -enforce's machine-wide command, as the verdict's JSON gives it, reads
  # each user's own key file; without one it says what to do.
  run -enforce -gateway "$url" >"$scratch/out/enforce" 2>&1 || fail "-enforce"
  win codex.exe app-server --print-startup-config >"$scratch/out/startup" 2>/dev/null ||
    fail "codex.exe refuses the requirement"
  auth_output "$scratch/out/startup" json >"$scratch/out/auth" || fail "the requirement's auth command"
  [ "$(tr -d '\r' <"$scratch/out/auth")" = sk_vorl_codex_key ] || fail "the requirement's auth command printed another key"
  run -silent -verify >"$scratch/out/verify" 2>&1 || fail "-verify after -enforce"
  has_line "$scratch/out/verify" "OK: the Codex on PATH (0.177.4) loads this configuration."
  mv "$profile/.codex/vorl-gateway.key" "$scratch/key"
  set +e
  auth_output "$scratch/out/startup" json >"$scratch/out/auth" 2>"$scratch/out/auth-err"
  status=$?
  set -e
  [ "$status" = 1 ] || fail "the auth command without a key file: status $status"
  [ "$(tr -d '\r' <"$scratch/out/auth-err")" = "no tenant key in $winprofile\\.codex\\vorl-gateway.key: run codex-gateway-installer" ] ||
    fail "the auth command without a key file said: $(cat "$scratch/out/auth-err")"
  mv "$scratch/key" "$profile/.codex/vorl-gateway.key"

  # A requirement that Codex refuses: its verdict is a FAIL.
  requirements="$prefix/drive_c/ProgramData/OpenAI/Codex/requirements.toml"
  printf 'allowed_model_providers = []\n' >"$requirements"
  if run -silent -verify >"$scratch/out/verify" 2>&1; then fail "-verify passes a requirement Codex refuses"; fi
  grep -q '^FAIL: the Codex on PATH refuses this configuration (.*); Codex will not start\.$' \
    "$scratch/out/verify" || fail "no FAIL line for Codex's refusal"
  ;;

online)
  mkdir -p "$prefix/drive_c/stand-ins"
  cp "$tools/curl-stand-in/curl.exe" "$prefix/drive_c/stand-ins/curl.exe"
  log='C:\curl.log'
  extra=('WINEPATH=C:\stand-ins' "CURL_STAND_IN_LOG=$log")
  echo sk_vorl_online_key | run -silent -online -gateway "$url" -api-key - >"$scratch/out/install" 2>&1 ||
    fail "install with -online"
  head -1 "$prefix/drive_c/curl.log" | grep -q '^C:\\stand-ins\\curl.exe -q --config -$' ||
    fail "curl's command line: $(head -1 "$prefix/drive_c/curl.log")"
  has_line "$prefix/drive_c/curl.log" 'header = "Authorization: Bearer sk_vorl_online_key"'
  has_line "$prefix/drive_c/curl.log" 'output = "NUL"'
  has_line "$prefix/drive_c/curl.log" "url = \"$url/models\""
  run -silent -verify -online >"$scratch/out/verify" 2>&1 || fail "-verify -online"
  has_line "$scratch/out/verify" "OK: the gateway takes the tenant key (GET $url/models: 200)."
  run -silent -uninstall >/dev/null 2>&1 || fail "uninstall"
  snapshot >"$scratch/before"
  extra+=(CURL_STAND_IN_CODE=401)
  if echo sk_vorl_refused | run -silent -online -gateway "$url" -api-key - >"$scratch/out/refused" 2>&1; then
    fail "an install went on past a refused key"
  fi
  expect_out "$scratch/out/refused" "error: the gateway refuses the tenant key (GET $url/models: 401)"
  snapshot >"$scratch/after"
  cmp -s "$scratch/before" "$scratch/after" || fail "a refused install wrote: $(diff "$scratch/before" "$scratch/after")"
  ;;

killed)
  # Runs killed at random instants over 8 MiB files (Wine ends the process
  # at once, as TerminateProcess does): every file is old or new, the key
  # never readable by others, and the next run goes on as if nothing had
  # happened.
  mkdir -p "$profile/.codex"
  python3 - "$profile/.codex/config.toml" <<'EOF'
import sys
with open(sys.argv[1], "w") as out:
    out.write('model = "o3"\n')
    i = 0
    while out.tell() < 8 << 20:
        out.write('[projects."C:\\\\src\\\\p%d"]\ntrust_level = "trusted"\n\n' % i)
        i += 1
EOF
  config=$profile/.codex/config.toml
  key=$profile/.codex/vorl-gateway.key
  echo sk_vorl_old | run -silent -gateway "$url" -api-key - >/dev/null 2>&1 || fail "first install"
  old_config=$(sha256sum <"$config")
  echo sk_vorl_new | run -silent -gateway "$url" -api-key - >/dev/null 2>&1 || fail "second install"
  new_config=$(sha256sum <"$config")
  run -silent -uninstall >/dev/null 2>&1 || fail "uninstall"
  none_config=$(sha256sum <"$config")
  kills=0
  ended_new=0
  for trial in $(seq 1 40); do
    # From the old key to the new one, or from the new one to none.
    if [ $((trial % 2)) = 1 ]; then
      echo sk_vorl_old | run -silent -gateway "$url" -api-key - >/dev/null 2>&1 || fail "install before trial $trial"
      before=$old_config after=$new_config
      delay=$(python3 -c "import random; print(round(random.uniform(0.02, 0.16), 3))")
      set +e
      echo sk_vorl_new | env -i HOME="$scratch/unix-home" PATH=/usr/bin:/bin USER="John Smith" \
        LOGNAME="John Smith" WINEPREFIX="$prefix" WINEDEBUG=-all timeout -s KILL "$delay" \
        unshare -n "$wine" "$installer" -silent -gateway "$url" -api-key - >/dev/null 2>&1
      status=$?
      set -e
    else
      echo sk_vorl_new | run -silent -gateway "$url" -api-key - >/dev/null 2>&1 || fail "install before trial $trial"
      before=$new_config after=$none_config
      delay=$(python3 -c "import random; print(round(random.uniform(0.02, 0.16), 3))")
      set +e
      env -i HOME="$scratch/unix-home" PATH=/usr/bin:/bin USER="John Smith" LOGNAME="John Smith" \
        WINEPREFIX="$prefix" WINEDEBUG=-all timeout -s KILL "$delay" \
        unshare -n "$wine" "$installer" -silent -uninstall >/dev/null 2>&1
      status=$?
      set -e
    fi
    [ "$status" = 137 ] && kills=$((kills + 1))
    now=$(sha256sum <"$config")
    [ "$now" = "$before" ] || [ "$now" = "$after" ] || fail "trial $trial (killed after $delay s): config.toml is neither old nor new"
    [ "$status" != 137 ] || [ "$now" != "$after" ] || ended_new=$((ended_new + 1))
    case $(value OPENAI_API_KEY) in "REG_SZ sk_vorl_old" | "REG_SZ sk_vorl_new" | "") ;;
    *) fail "trial $trial: HKCU\\Environment holds $(value OPENAI_API_KEY)" ;;
    esac
    if [ -e "$key" ]; then
      case $(cat "$key") in sk_vorl_old | sk_vorl_new) ;; *) fail "trial $trial: the key file holds $(cat "$key")" ;; esac
    fi
    # Wine shows what others may do with a file in its permissions for
    # others.
    for side in "$profile/.codex/".vorl-gateway.key.vorlhub-*; do
      [ -e "$side" ] || continue
      if grep -qx 'sk_vorl_old\|sk_vorl_new' "$side" && [ $(($(stat -c %a "$side") % 10)) -ne 0 ]; then
        fail "trial $trial: $(basename "$side") holds a key that others may read"
      fi
    done
  done
  [ "$kills" -gt 0 ] || fail "no run was killed"
  run -silent -uninstall >/dev/null 2>&1 || fail "the uninstall after the kills"
  [ "$(sha256sum <"$config")" = "$none_config" ] || fail "config.toml after the kills"
  if ls -A "$profile/.codex" | grep -q vorlhub; then fail "side files left: $(ls -A "$profile/.codex")"; fi
  echo "$kills of 40 runs killed part-way, $ended_new of them after config.toml was replaced"
  ;;

*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
echo "windows: $scenario: as expected"
