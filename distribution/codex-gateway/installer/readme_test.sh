#!/usr/bin/env bash
# The README's command blocks marked "<!-- runnable: NAME -->", run as
# written by bash, each in a folder that stands for the reader's: the
# built installer where the README has it (build/, an unpacked archive,
# /usr/local/bin), the placeholders filled with the tests' stand-ins (a
# gateway host, $KEY, a version and a system), and what a block reaches
# beyond its folder (/etc, /usr/local, the CA bundle, the network) in a
# mount and a network namespace of the test's own. Each marked block has
# its case below, which checks what the README says the block does, and
# each case its block.
#   readme_test.sh INSTALLER
# Exit status 77 (skipped) without root or the namespaces.
set -euo pipefail
installer=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
readme=$repo/README.md

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the blocks reach /etc and /usr/local: a mount namespace of the test's own needs root"
if [ "${IN_PRIVATE_MOUNTS:-}" != 1 ]; then
  for tool in sudo curl openssl python3 cmake zsh; do
    command -v "$tool" >/dev/null || skip "no $tool; scripts/bootstrap installs it"
  done
  unshare -m -n true 2>/dev/null || skip "cannot make mount and network namespaces here"
  # The compiler cache of the reader's own home, whatever HOME the blocks get.
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}
  IN_PRIVATE_MOUNTS=1 exec timeout 1200 unshare -m -n bash "$0" "$@"
fi

scratch=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  umount -l /etc /usr/local 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch/block.sh" "$scratch/out" "$scratch/err"; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
mount --make-rprivate /
ip link set lo up
overlay() { # FOLDER: changes to it land in the scratch folder
  local name
  name=$(basename "$1")
  mkdir -p "$scratch/$name/upper" "$scratch/$name/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/$name/upper,workdir=$scratch/$name/work" "$1" ||
    skip "cannot mount an overlay over $1 here"
}
overlay /etc
overlay /usr/local
# The machine's own requirement is not the reader's.
rm -rf /etc/codex

key=sk_vorl_readme_key
said=$("$installer" -version)
version=${said#codex-gateway-installer }
case $(uname -m) in
x86_64) system=linux-x86_64 ;;
aarch64) system=linux-arm64 ;;
*) skip "no release archive for $(uname -m)" ;;
esac

# A clone as the README's reader has it: the built installer in build/, the
# scripts beside it.
clone=$scratch/clone
mkdir -p "$clone/build"
cp "$installer" "$clone/build/codex-gateway-installer"
ln -s "$repo/scripts" "$clone/scripts"
mkdir -p /usr/local/bin
cp "$installer" /usr/local/bin/codex-gateway-installer

# The fenced block after "<!-- runnable: NAME -->", its placeholders filled
# from host, version and system.
block() {
  awk -v name="$1" '
    $0 == "<!-- runnable: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$readme" | sed -e "s|<your gateway host>|${host:-}|g" -e "s|<version>|$version|g" \
    -e "s|<system>|$system|g" >"$scratch/block.sh"
  [ -s "$scratch/block.sh" ] || fail "no block $1 in the README"
  if grep -q '<[a-z][a-z ]*>' "$scratch/block.sh"; then fail "block $1 has a placeholder no case fills"; fi
  # A Mac's terminal pastes into an interactive zsh, which takes no "#" for
  # a comment (and "!" for its history): the block must mean to it what it
  # means to a script. zsh prints it back as it read it, as a function.
  local as
  for as in script interactive; do
    { echo 'f() {'; cat "$scratch/block.sh"; echo '}'; echo "functions f >$scratch/zsh-$as"; } |
      env -i TERM=dumb zsh -f $([ $as = script ] || echo -i) >/dev/null 2>&1
  done
  cmp -s "$scratch/zsh-script" "$scratch/zsh-interactive" ||
    fail "block $1 reads otherwise in an interactive zsh: $(diff "$scratch/zsh-script" "$scratch/zsh-interactive")"
}
# Runs a block in FOLDER as the reader would, with a home of their own
# (each block its own), $KEY, what stdin the case put in $scratch/in and
# the variables given; its output in $scratch/out and $scratch/err.
home=""
run_block() { # NAME FOLDER [NAME=VALUE...]
  local name=$1 dir=$2
  shift 2
  block "$name"
  mkdir -p "$scratch/tmp-$name"
  local input=/dev/null
  [ -f "$scratch/in" ] && input=$scratch/in
  (cd "$dir" && env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    TMPDIR="$scratch/tmp-$name" KEY="$key" "$@" bash -e "$scratch/block.sh" \
    <"$input" >"$scratch/out" 2>"$scratch/err") || fail "block $name ended $?"
  rm -f "$scratch/in"
}
new_home() {
  home=$scratch/home-$1
  mkdir -p "$home"
}
home_state() { (cd "$home" && find . -printf '%p %m %s\n' | sort && find . -type f -exec cat {} +); }

# The release's archive for this system, laid out as scripts/release packs
# it, and its sum among those of the others, which are not downloaded.
download=$scratch/download
archive=codex-gateway-installer-$version-$system
release_archive() {
  [ -f "$download/$archive.tar.gz" ] && return
  local stage=$scratch/stage/$archive
  mkdir -p "$download" "$stage"
  install -m 0755 "$installer" "$stage/codex-gateway-installer"
  install -m 0644 "$repo/README.md" "$repo/LICENSE" "$stage/"
  printf 'the libraries built into the binary\n' >"$stage/THIRD-PARTY-NOTICES"
  tar -C "$scratch/stage" -czf "$download/$archive.tar.gz" "$archive"
  (cd "$download" && sha256sum -- "$archive.tar.gz" >SHA256SUMS)
  for other in macos-universal linux-x86_64 linux-arm64; do
    [ "$other" = "$system" ] ||
      printf '%064d  codex-gateway-installer-%s-%s.tar.gz\n' 0 "$version" "$other" >>"$download/SHA256SUMS"
  done
}

case_install_from_archive() {
  new_home install-from-archive
  release_archive
  # No osascript on PATH: the terminal asks, and the reader answers.
  printf '%s\n%s\n' https://gw.example.test/v1 "$key" >"$scratch/in"
  run_block install-from-archive "$download"
  grep -qx "codex-gateway-installer $version" "$scratch/out" || fail "-version in the archive"
  grep -qx 'Installed (Preview)\.' "$scratch/out" || fail "no install from the archive"
  [ "$(cat "$home/.codex/vorl-gateway.key")" = "$key" ] || fail "the archive's installer did not take the key"
}

case_quarantine() {
  # The archive unpacked with the mark a Mac's browser puts on what it
  # downloads, as Linux's user attribute of that name; macOS's xattr stands
  # in as the same removal of that attribute.
  new_home quarantine
  release_archive
  local unpacked=$scratch/quarantine bin=$scratch/macos-bin
  mkdir -p "$unpacked" "$bin"
  tar -C "$unpacked" -xzf "$download/$archive.tar.gz"
  local binary=$unpacked/$archive/codex-gateway-installer
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.com.apple.quarantine", b"0083;00000000;Safari;")' \
    "$binary"
  cat >"$bin/xattr" <<'SH'
#!/bin/sh
[ "$#" = 3 ] && [ "$1" = -d ] || { echo "usage: xattr -d NAME FILE" >&2; exit 2; }
exec python3 -c 'import os, sys; os.removexattr(sys.argv[2], "user." + sys.argv[1])' "$2" "$3"
SH
  chmod +x "$bin/xattr"
  run_block quarantine "$unpacked/$archive" PATH="$bin:/usr/local/bin:/usr/bin:/bin"
  python3 -c 'import os, sys; sys.exit("user.com.apple.quarantine" in os.listxattr(sys.argv[1]))' "$binary" ||
    fail "the installer still carries the quarantine mark"
  [ "$("$binary" -version)" = "codex-gateway-installer $version" ] || fail "the unpacked installer does not run"
}

case_try() {
  # scripts/try in the sources as a clone has them: it builds there, and
  # installs into a throwaway home of its own, never the reader's.
  new_home try
  printf 'alias ll="ls -l"\n' >"$home/.bashrc"
  local before
  before=$(home_state)
  source_copy
  run_block try "$scratch/source" "${build_env[@]}"
  [ "$(home_state)" = "$before" ] || fail "scripts/try changed the reader's home"
  grep -qx 'OK: base URL is https://gw.example.test/v1 (not OpenAI).' "$scratch/out" ||
    fail "scripts/try did not verify its install"
  local keys
  keys=$(find "$scratch/tmp-try" -path '*/.codex/vorl-gateway.key')
  [ -n "$keys" ] && grep -q "^[0-9]* $keys\$" "$scratch/out" || fail "scripts/try did not show the key file it wrote"
}

case_dry_run() {
  new_home dry-run
  printf 'alias ll="ls -l"\n' >"$home/.bashrc"
  local before
  before=$(home_state)
  host=gw.example.test
  run_block dry-run "$clone" SHELL=/bin/bash
  [ "$(home_state)" = "$before" ] || fail "the dry runs changed the home"
  [ "$(grep -cx 'Nothing was written (-dry-run)\.' "$scratch/out")" = 2 ] || fail "not two dry runs"
  grep -qx "+++ $home/.bashrc" "$scratch/out" || fail "no diff of .bashrc"
  if grep -q "$key" "$scratch/out"; then fail "the dry run showed the key"; fi
}

case_online() {
  # A gateway of the test's own for the reader's host, its certificate from
  # a CA that the machine's bundle (in the private /etc) trusts.
  new_home online
  local pki=$scratch/pki
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 1 \
    -subj /CN=readme-test-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$pki/gw.key" -out "$pki/gw.csr" -subj /CN=gateway.test 2>/dev/null
  printf 'subjectAltName=DNS:gateway.test\n' >"$pki/gw.ext"
  openssl x509 -req -in "$pki/gw.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
    -extfile "$pki/gw.ext" -out "$pki/gw.pem" 2>/dev/null
  cat "$pki/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
  printf '127.0.0.1 gateway.test\n' >>/etc/hosts
  python3 "$repo/scripts/stand-ins/models-gateway" "$pki/gw.pem" "$pki/gw.key" "$key" models \
    "$scratch/port" &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$scratch/port" ] && break; sleep 0.1; done
  [ -s "$scratch/port" ] || fail "the gateway stand-in did not start"
  host=gateway.test:$(cat "$scratch/port")
  run_block online "$clone"
  [ "$(tail -n 1 "$scratch/out")" = "OK: the gateway takes the tenant key (GET https://$host/v1/models: 200)." ] ||
    fail "-verify -online did not say the gateway takes the key"
}

case_dialog_stand_ins() {
  new_home dialog-stand-ins
  run_block dialog-stand-ins "$clone"
  grep -q 'display dialog.*OpenAI base URL (must end with /v1)' "$scratch/out" ||
    fail "the first dialog's AppleScript line is not shown"
  local keys
  keys=$(find "$scratch/tmp-dialog-stand-ins" -name vorl-gateway.key)
  [ -n "$keys" ] && [ "$(cat "$keys")" = sk_vorl_try ] || fail "the dialogs' answers were not installed"
}

# What the README says the requirement holds every user to: the gateway
# provider at its URL, no key, and the six switches of what leaves the
# machine off.
requirement_holds='
import tomllib
def holds(doc):
    assert doc["model_provider"] == "vorl-gateway", doc
    assert doc["model_providers"]["vorl-gateway"]["base_url"] == "https://gateway.example.com/v1", doc
    assert doc["check_for_update_on_startup"] is False, doc
    assert doc["features"] == {"plugins": False, "statsig_gates": False}, doc
    assert doc["otel"] == {"exporter": "none", "metrics_exporter": "none", "trace_exporter": "none"}, doc
    assert "sk_vorl" not in str(doc), doc
'

case_enforce() {
  new_home enforce
  run_block enforce "$scratch"
  python3 -c "$requirement_holds"'
holds(tomllib.load(open("/etc/codex/requirements.toml", "rb")))
' || fail "requirements.toml does not hold every user to the gateway"
  [ "$(stat -c '%a %U' /etc/codex /etc/codex/requirements.toml)" = "755 root
644 root" ] || fail "requirements.toml or its folder: $(stat -c '%n %a %U' /etc/codex /etc/codex/requirements.toml)"
}

case_mobileconfig() {
  new_home mobileconfig
  local dir=$scratch/profiles
  mkdir -p "$dir"
  run_block mobileconfig "$dir"
  python3 -c "$requirement_holds"'
import base64, plistlib, sys
for path in sys.argv[1:]:
    profile = plistlib.load(open(path, "rb"))
    forced = profile["PayloadContent"][0]["PayloadContent"]["com.openai.codex"]["Forced"][0]
    holds(tomllib.loads(base64.b64decode(forced["mcx_preference_settings"]["requirements_toml_base64"]).decode()))
' "$dir/codex-gateway.mobileconfig" || fail "the profile does not hold every user to the gateway"
}

# The build blocks, in a copy of the sources: the reader's clone is theirs
# to configure, this one's build folders are not.
source_copy() {
  [ -d "$scratch/source" ] && return
  mkdir -p "$scratch/source"
  tar -C "$repo" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -C "$scratch/source" -xf -
}
build_env=(CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$scratch/source" CCACHE_NOHASHDIR=true
  CMAKE_BUILD_PARALLEL_LEVEL=4)

case_build_setting() {
  new_home build-setting
  source_copy
  run_block build-setting "$scratch/source" "${build_env[@]}"
  env "${build_env[@]}" cmake --build "$scratch/source/build" --target codex-gateway-installer \
    >"$scratch/out" 2>&1 || fail "the configured build does not build"
  "$scratch/source/build/codex-gateway-installer" -h 2>&1 | grep -qF '(default "https://gateway.example.com/v1")' ||
    fail "the build setting is not -gateway's default"
}

case_release_build() {
  new_home release-build
  source_copy
  run_block release-build "$scratch/source" "${build_env[@]}"
  [ "$(/usr/local/bin/codex-gateway-installer -version)" = "codex-gateway-installer $version" ] ||
    fail "the installed release build says $(/usr/local/bin/codex-gateway-installer -version)"
  cmp -s /usr/local/bin/codex-gateway-installer "$scratch/source/build-release/codex-gateway-installer" ||
    fail "/usr/local/bin holds another build than the release build"
}

# Every marked block has its case, and every case its block, in the
# README's order.
names=$(sed -n -E 's/^<!-- runnable: ([a-z0-9-]+) -->$/\1/p' "$readme")
[ -n "$names" ] || fail "the README marks no block as runnable"
for fn in $(declare -F | awk '$3 ~ /^case_/ { print $3 }'); do
  name=${fn#case_}
  grep -qx "${name//_/-}" <<<"$names" || fail "the README has no block ${name//_/-} for $fn"
done
for name in $names; do
  fn=case_${name//-/_}
  declare -F "$fn" >/dev/null || fail "the README's block $name has no case here"
  host=""
  "$fn"
  echo "ran $name"
done
echo PASSED
