#!/usr/bin/env bash
# Root acts for a user whom only the system's user database knows, not
# /etc/passwd, as a user from LDAP or SSSD is: here libnss-extrausers, set
# up in a mount namespace of the test's own (nsswitch.conf and
# /var/lib/extrausers over the machine's, /home on tmpfs). -user finds the
# user, and the run takes the user's supplementary groups from there.
#   nss_user_test.sh INSTALLER [RUNNER...]
# RUNNER goes in front of the installer (qemu's user mode for a binary of
# another architecture: the NSS module must be there for that architecture).
# Exit status 77 (skipped) without root, a mount namespace or the module.
set -euo pipefail
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "a user database of the test's own needs root"
if [ "${IN_PRIVATE_MOUNTS:-}" != 1 ]; then
  [ -d /var/lib/extrausers ] || skip "no libnss-extrausers (scripts/bootstrap installs it)"
  unshare -m true 2>/dev/null || skip "cannot make a mount namespace here"
  IN_PRIVATE_MOUNTS=1 exec timeout 120 unshare -m bash "$0" "$@"
fi
installer=$(realpath "$1")
shift
runner=("$@")

scratch=$(mktemp -d)
trap 'umount -l /etc/nsswitch.conf /var/lib/extrausers /home 2>/dev/null; rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch/out" "$scratch/err"; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
mount --make-rprivate /
sed -E 's/^(passwd|group):.*/\1: files extrausers/' /etc/nsswitch.conf >"$scratch/nsswitch.conf"
mount --bind "$scratch/nsswitch.conf" /etc/nsswitch.conf
mount -t tmpfs tmpfs /var/lib/extrausers
mount -t tmpfs tmpfs /home
uid=$(awk -F: 'BEGIN { u = 70001 } { seen[$3] = 1 } END { while (u in seen) u++; print u }' /etc/passwd)
printf 'dora:x:%s:%s:Dora of the directory:/home/dora:/bin/bash\n' "$uid" "$uid" >/var/lib/extrausers/passwd
printf 'dora:x:%s:\ngateway-team:x:%s:dora\n' "$uid" "$((uid + 1))" >/var/lib/extrausers/group
getent passwd dora >/dev/null || skip "NSS does not answer from extrausers here"
if grep -q '^dora:' /etc/passwd; then fail "dora is in /etc/passwd"; fi
mkdir -m 0755 /home/dora
chown "$uid:$uid" /home/dora

# launchctl, the last program a run starts, says who it runs as.
mkdir -m 0755 /home/tools
mkdir -m 0777 /home/tools/log
cat >/home/tools/launchctl <<'SH'
#!/bin/sh
echo "$(id -u) $(id -G)" >>/home/tools/log/ids
SH
chmod 0755 /home/tools/launchctl
key=sk_vorl_directory_key
as_root() {
  env -i HOME=/root PATH=/home/tools:/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 \
    "${runner[@]}" "$installer" "$@" >"$scratch/out" 2>"$scratch/err"
}

as_root -silent -user dora -api-key "$key" -gateway https://gateway.example.com/v1 ||
  fail "install -user dora"
for f in .codex/config.toml .codex/vorl-gateway.key .bashrc; do
  [ "$(stat -c %u "/home/dora/$f")" = "$uid" ] || fail "/home/dora/$f is not dora's"
done
grep -q "$key" /home/dora/.codex/vorl-gateway.key || fail "dora's key file lacks the key"
read -r runs_as groups_of_run </home/tools/log/ids || fail "launchctl was not run"
[ "$runs_as" = "$uid" ] || fail "the run acted as $runs_as, not dora"
case " $groups_of_run " in
*" $((uid + 1)) "*) ;;
*) fail "the run lacked dora's group gateway-team: $groups_of_run" ;;
esac
as_root -silent -verify -user dora || fail "-verify -user dora"
echo "PASSED"
