#!/usr/bin/env bash
# Fleet runs as root for users of the machine: users made in a mount
# namespace of the test's own (an overlay over /etc whose changes land in a
# scratch folder, /home and /usr/local/bin on tmpfs), the README's fleet
# scripts run as written, with stand-ins for macOS's `stat -f` and
# `launchctl`.
#   fleet_test.sh INSTALLER
# Exit status 77 (skipped) without root or a mount namespace.
set -euo pipefail
installer=$1
readme=$(cd "$(dirname "$0")/../../.." && pwd)/README.md
stand_ins=$(cd "$(dirname "$0")/../../.." && pwd)/scripts/stand-ins

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "users of a machine of the test's own need root"
if [ "${IN_PRIVATE_MOUNTS:-}" != 1 ]; then
  command -v useradd >/dev/null || skip "no useradd"
  unshare -m true 2>/dev/null || skip "cannot make a mount namespace here"
  IN_PRIVATE_MOUNTS=1 exec timeout 300 unshare -m bash "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'umount -l /etc /home /usr/local/bin 2>/dev/null; rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch/out" "$scratch/err"; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
mount --make-rprivate /
mkdir -p "$scratch/etc/upper" "$scratch/etc/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc/upper,workdir=$scratch/etc/work" /etc ||
  skip "cannot mount an overlay over /etc here"
mount -t tmpfs tmpfs /home
mkdir -p /usr/local/bin
mount -t tmpfs tmpfs /usr/local/bin
cp "$installer" /usr/local/bin/codex-gateway-installer

# The machine's own users stay out of it: the scripts act for every user.
awk -F: '$3 < 1000 || $3 >= 60000' /etc/passwd >"$scratch/passwd"
cat "$scratch/passwd" >/etc/passwd
useradd -m -s /usr/bin/zsh zed
useradd -m -s /usr/bin/fish fiona
useradd -m -s /bin/bash bob
useradd -M -d /home/gone -s /bin/bash gone # its home was never made
key=sk_vorl_fleet_key
url=https://gateway.example.com/v1

# Root's own environment, as a fleet tool's script has it.
as_root() {
  env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 "$@" \
    >"$scratch/out" 2>"$scratch/err"
}
owner() { stat -c %U "$1"; }
has_key() { grep -q "$key" "$1" 2>/dev/null; }

# HOME set to a zsh user's home, with root's SHELL: the user's own shell
# chooses the files.
as_root HOME=/home/zed codex-gateway-installer -silent -api-key "$key" -gateway "$url" ||
  fail "install with HOME=/home/zed"
has_key /home/zed/.zshrc && has_key /home/zed/.zshenv || fail "zed's .zshrc and .zshenv lack the key"
if has_key /home/zed/.bashrc; then fail "zed got a .bashrc block of root's shell"; fi
[ "$(owner /home/zed/.zshrc)" = zed ] || fail "zed's .zshrc is not zed's"

# -user: the fish user's files, with root's CODEX_HOME dropped.
mkdir -p /root/codex-of-root
as_root CODEX_HOME=/root/codex-of-root codex-gateway-installer -silent -user fiona -api-key "$key" \
  -gateway "$url" || fail "install -user fiona"
has_key /home/fiona/.config/fish/conf.d/vorl-codex-gateway.fish || fail "fiona has no fish file"
[ "$(owner /home/fiona/.codex/config.toml)" = fiona ] || fail "fiona's config.toml is not hers"
[ -z "$(ls -A /root/codex-of-root)" ] || fail "root's CODEX_HOME was written"
grep -q "Wrote gateway exports to /home/fiona/.config/fish/conf.d/vorl-codex-gateway.fish" "$scratch/out" ||
  fail "no line for fiona's fish file"

# Its errors: not root, and a name nobody has.
status=0
as_root setpriv --reuid=65534 --regid=65534 --clear-groups /usr/local/bin/codex-gateway-installer \
  -silent -user zed -api-key "$key" || status=$?
[ "$status" = 1 ] && [ "$(cat "$scratch/err")" = "error: -user needs root: only root can act for another user" ] ||
  fail "-user as a user who is not root"
status=0
as_root codex-gateway-installer -silent -user nosuchuser -api-key "$key" || status=$?
[ "$status" = 1 ] && [ "$(cat "$scratch/err")" = "error: no user named nosuchuser" ] ||
  fail "-user with an unknown name"

# -verify -user reads that user's files.
as_root codex-gateway-installer -silent -verify -user zed || fail "-verify -user zed: $(cat "$scratch/out")"
grep -qxF "OK: /home/zed/.codex/vorl-gateway.key holds the tenant key that Codex sends (sk_vorl_…), readable by this user alone." \
  "$scratch/out" || fail "-verify -user zed did not read zed's key file"

# The README's scripts, as written.
script() { # NAME: the fenced block after "<!-- fleet-script: NAME -->"
  awk -v name="$1" '
    $0 == "<!-- fleet-script: " name " -->" { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$readme" >"$scratch/$1.sh"
  [ -s "$scratch/$1.sh" ] || fail "no script $1 in the README"
  echo "$scratch/$1.sh"
}

# Linux: every user with a home gets the key; the one without is named and
# the script fails at the end.
status=0
as_root TENANT_KEY="$key" sh "$(script linux-install)" || status=$?
[ "$status" = 1 ] || fail "the Linux script said $status"
for user in zed fiona bob; do
  grep -qx "installed for $user" "$scratch/out" || fail "the Linux script did not install for $user"
done
grep -q "^error: /home/gone does not exist" "$scratch/err" && grep -qx "not installed for gone (above)" "$scratch/err" &&
  grep -qx "not installed for: gone" "$scratch/err" || fail "the Linux script did not name the failure"
has_key /home/bob/.bashrc && [ "$(owner /home/bob/.bashrc)" = bob ] || fail "bob's .bashrc"

# macOS: the user at the screen, through stand-ins for `stat -f %Su
# /dev/console` and `launchctl asuser`.
macos=$scratch/macos-bin
mkdir -p "$macos"
cat >"$macos/stat" <<'SH'
#!/bin/sh
if [ "$*" = "-f %Su /dev/console" ]; then echo "$CONSOLE_USER"; exit 0; fi
exec /usr/bin/stat "$@"
SH
chmod +x "$macos/stat"
ln -s "$stand_ins/launchctl" "$macos/launchctl"
mac() { # CONSOLE_USER SCRIPT
  as_root PATH="$macos:/usr/local/bin:/usr/bin:/bin" CONSOLE_USER="$1" TENANT_KEY="$key" sh "$2"
}
useradd -m -s /bin/zsh mia
status=0
mac mia "$(script jamf-attribute)" || status=$?
[ "$(cat "$scratch/out")" = "<result>FAIL</result>" ] || fail "the Jamf attribute before the install"
mac mia "$(script macos-install)" || fail "the macOS script for mia"
has_key /home/mia/.zshrc && has_key /home/mia/.codex/vorl-gateway.key || fail "mia's files lack the key"
[ "$(owner /home/mia/.codex/vorl-gateway.key)" = mia ] || fail "mia's key file is not hers"
mac mia "$(script jamf-attribute)" || fail "the Jamf attribute"
[ "$(cat "$scratch/out")" = "<result>OK</result>" ] || fail "the Jamf attribute after the install"
mac mia "$(script intune-attribute)" || fail "the Intune attribute"
[ "$(cat "$scratch/out")" = OK ] || fail "the Intune attribute after the install"
status=0
mac loginwindow "$(script macos-install)" || status=$?
[ "$status" = 1 ] || fail "the macOS script with nobody at the screen said $status"
echo "PASSED"
