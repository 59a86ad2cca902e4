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

version=$(/usr/local/bin/codex-gateway-installer -version | cut -d ' ' -f 2)
expect() { # WHAT STATUS OUTPUT: the last run's status and standard output
  [ "$status" = "$2" ] && [ "$(cat "$scratch/out")" = "$3" ] ||
    fail "$1: status $status, not $2; wanted '$3'"
}
installer_away() { mv /usr/local/bin/codex-gateway-installer "$scratch/installer"; }
installer_back() { mv "$scratch/installer" /usr/local/bin/codex-gateway-installer; }

# Installed by the user herself with no SHELL, the block went to her
# .bashrc; root verifies her as a zsh user, whose .zshrc holds none.
useradd -m -s /usr/bin/zsh kim
as_root setpriv --reuid=kim --regid=kim --init-groups env -u SHELL HOME=/home/kim \
  /usr/local/bin/codex-gateway-installer -silent -api-key "$key" -gateway "$url" || fail "kim's own install"
has_key /home/kim/.bashrc && [ ! -e /home/kim/.zshrc ] || fail "kim's block is not in her .bashrc alone"
as_root codex-gateway-installer -silent -verify -user kim -gateway "$url" -api-key - <<<"$key" ||
  fail "-verify -user kim: $(cat "$scratch/out")"

# Linux: every account with a home gets the key, from the root-only file
# the fleet tool delivers; an account without a home is passed over; a
# failure is named, and fails the run at the end.
mkdir -p /etc/vorlhub
printf '%s\n' "$key" >/etc/vorlhub/tenant.key
chmod 0600 /etc/vorlhub/tenant.key
useradd -M -d /home/locked -s /bin/bash locked # a home of root's: the user cannot write it
mkdir /home/locked
linux=$(script linux-install)
status=0
as_root sh "$linux" || status=$?
[ "$status" = 1 ] || fail "the Linux script said $status"
for user in zed fiona bob kim; do
  grep -qx "OK $version $user" "$scratch/out" || fail "the Linux script did not install for $user"
done
grep -qx "skipped gone: no home folder" "$scratch/out" || fail "the Linux script did not pass over gone"
grep -qx "FAIL $version locked: error: mkdir /home/locked/.codex: permission denied" "$scratch/out" &&
  [ "$(cat "$scratch/err")" = "failed for: locked" ] || fail "the Linux script did not name the failure"
has_key /home/bob/.bashrc && [ "$(owner /home/bob/.bashrc)" = bob ] || fail "bob's .bashrc"
# Run again on its schedule: a user already OK is only checked, and one
# added since gets the key.
stamp() { stat -c '%i %Y' /home/zed/.zshrc /home/zed/.codex/vorl-gateway.key; }
before=$(stamp)
rm -rf /home/locked
userdel locked
useradd -m -s /bin/bash newbie
sleep 1
status=0
as_root sh "$linux" || status=$?
[ "$status" = 0 ] || fail "the Linux script's second run said $status: $(cat "$scratch/out")"
grep -qx "OK $version newbie" "$scratch/out" && has_key /home/newbie/.codex/vorl-gateway.key ||
  fail "the second run did not reach newbie"
[ "$(stamp)" = "$before" ] || fail "the second run wrote zed's files again"
# A rotated key reaches every user at the next run.
printf '%s\n' sk_vorl_fleet_rotated >/etc/vorlhub/tenant.key
as_root sh "$linux" || fail "the run with a rotated key"
grep -qx sk_vorl_fleet_rotated /home/zed/.codex/vorl-gateway.key || fail "zed kept the old key"
printf '%s\n' "$key" >/etc/vorlhub/tenant.key
as_root sh "$linux" || fail "the run with the key back"
installer_away
status=0
as_root sh "$linux" || status=$?
expect "the Linux script without the installer" 1 NOT_INSTALLED
installer_back

# macOS: the user at the screen, through stand-ins for `stat -f %Su
# /dev/console` and `launchctl asuser`; the key from the root-only file a
# package delivers, in a /Library of the test's own.
macos=$scratch/macos-bin
mkdir -p "$macos"
cat >"$macos/stat" <<'SH'
#!/bin/sh
if [ "$*" = "-f %Su /dev/console" ]; then echo "$CONSOLE_USER"; exit 0; fi
exec /usr/bin/stat "$@"
SH
chmod +x "$macos/stat"
ln -s "$stand_ins/launchctl" "$macos/launchctl"
[ -d /Library ] || mkdir /Library # the mount point, empty on the machine
mount -t tmpfs tmpfs /Library
trap 'umount -l /etc /home /usr/local/bin /Library 2>/dev/null; rm -rf "$scratch"' EXIT
mac_key="/Library/Application Support/vorlhub/tenant.key"
mkdir -p "$(dirname "$mac_key")"
printf '%s\n' "$key" >"$mac_key"
chmod 0600 "$mac_key"
mac() { # CONSOLE_USER SCRIPT [ARGS...]: its status in $status
  local console=$1
  shift
  status=0
  as_root PATH="$macos:/usr/local/bin:/usr/bin:/bin" CONSOLE_USER="$console" sh "$@" || status=$?
}
useradd -m -s /bin/zsh mia
useradd -M -d /Users/away -s /bin/zsh away # a home that is not there
jamf_attribute=$(script jamf-attribute)
jamf_login=$(script jamf-login)
kandji_audit=$(script kandji-audit)
remediation=$(script macos-remediation)
intune_attribute=$(script intune-attribute)
not_set="openai_base_url is not set. Run the installer."

# Nobody at the screen, whoever stands in for them: nothing to do.
for console in "" root loginwindow _mbsetupuser; do
  mac "$console" "$jamf_attribute"
  expect "the Jamf attribute for '$console'" 0 "<result>NO_USER</result>"
  for each in "$kandji_audit" "$remediation" "$intune_attribute"; do
    mac "$console" "$each"
    expect "$each for '$console'" 0 NO_USER
  done
  mac "$console" "$jamf_login" / mac "$console" "$key"
  expect "the Jamf login policy for '$console'" 0 NO_USER
done

# Before the install: FAIL with the first FAIL line; Kandji's audit exits
# 1 for it, so that its remediation runs.
mac mia "$jamf_attribute"
expect "the Jamf attribute before the install" 0 "<result>FAIL $version mia: $not_set</result>"
mac mia "$intune_attribute"
expect "the Intune attribute before the install" 0 "FAIL $version mia: $not_set"
mac mia "$kandji_audit"
expect "Kandji's audit before the install" 1 "FAIL $version mia: $not_set"
# A user the installer cannot act for: the error line of the run.
mac nosuchuser "$intune_attribute"
expect "the Intune attribute for a user who does not exist" 0 \
  "FAIL $version nosuchuser: error: no user named nosuchuser"

mac mia "$remediation"
expect "the remediation for mia" 0 "OK $version mia"
has_key /home/mia/.zshrc && has_key /home/mia/.codex/vorl-gateway.key || fail "mia's files lack the key"
[ "$(owner /home/mia/.codex/vorl-gateway.key)" = mia ] || fail "mia's key file is not hers"
mac mia "$jamf_attribute"
expect "the Jamf attribute after the install" 0 "<result>OK $version mia</result>"
mac mia "$kandji_audit"
expect "Kandji's audit after the install" 0 "OK $version mia"
mac mia "$intune_attribute"
expect "the Intune attribute after the install" 0 "OK $version mia"
# An install that fails: its error, status 1.
mac away "$remediation"
expect "the remediation for a user whose home is not there" 1 \
  "FAIL $version away: error: /Users/away does not exist: make the user's home first, or run the installer as the user"

# A rotated key: the audits that have the key fail, the remediation and
# the login policy put the new one in place.
printf '%s\n' sk_vorl_fleet_rotated >"$mac_key"
mac mia "$kandji_audit"
expect "Kandji's audit after a rotation" 1 \
  "FAIL $version mia: the key file holds another tenant key than the one given."
mac mia "$remediation"
expect "the remediation after a rotation" 0 "OK $version mia"
grep -qx sk_vorl_fleet_rotated /home/mia/.codex/vorl-gateway.key || fail "mia kept the old key"
mac mia "$jamf_login" / mac mia "$key"
expect "the Jamf login policy with the key back" 0 "OK $version mia"
grep -qx "$key" /home/mia/.codex/vorl-gateway.key || fail "the login policy did not put the key in place"
# A Mac whose user logs in for the first time.
useradd -m -s /bin/zsh noor
mac "" "$jamf_login" / mac noor "$key"
expect "the Jamf login policy for a new user" 0 "OK $version noor"
has_key /home/noor/.codex/vorl-gateway.key || fail "noor got no key at her login"
mac noor "$jamf_login" / mac away "$key"
expect "the Jamf login policy for a user whose home is not there" 1 \
  "FAIL $version away: error: /Users/away does not exist: make the user's home first, or run the installer as the user"
# Nothing installed on the Mac.
installer_away
mac mia "$jamf_attribute"
expect "the Jamf attribute without the installer" 0 "<result>NOT_INSTALLED</result>"
mac mia "$intune_attribute"
expect "the Intune attribute without the installer" 0 NOT_INSTALLED
for each in "$kandji_audit" "$remediation"; do
  mac mia "$each"
  expect "$each without the installer" 1 NOT_INSTALLED
done
mac mia "$jamf_login" / mac mia "$key"
expect "the Jamf login policy without the installer" 1 NOT_INSTALLED
installer_back
echo "PASSED"
