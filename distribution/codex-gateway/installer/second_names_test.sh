#!/usr/bin/env bash
# A run whose last step, removing the old files' second names, fails (every
# unlink fails with EIO): it does all the rest, then says which copies of
# the key it left, status 1, and never that it is done; the next run takes
# them away.
#   second_names_test.sh INSTALLER UNLINK_FAILS
set -euo pipefail
installer=$1
unlink_fails=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
mkdir -p "$home/.codex" "$home/.config"
printf 'model = "o3"\n' >"$home/.codex/config.toml"
printf "alias ll='ls -l'\n" >"$home/.bashrc"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() { # [unlink-fails] ARGS...: the status in $status, the output in out and err
  local wrap=()
  if [ "$1" = unlink-fails ]; then
    wrap=("$unlink_fails")
    shift
  fi
  status=0
  env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/bash "${wrap[@]}" "$installer" -silent "$@" \
    >"$scratch/out" 2>"$scratch/err" || status=$?
}
still() { echo "error: $1 still holds the tenant key and could not be removed (input/output error); remove it by hand"; }
left() { (cd "$home" && find . -name '*.vorlhub-*' | sort); }

run -api-key sk_vorl_first_0123456789 -gateway https://gw.example.test/v1
[ "$status" = 0 ] || fail "the first install: $(cat "$scratch/err")"

# A new key: the old files keep the old one under their second names.
run unlink-fails -api-key sk_vorl_second_0123456789 -gateway https://gw.example.test/v1
if [ "$status" = 2 ]; then echo "SKIPPED: seccomp is not allowed here"; exit 77; fi
[ "$status" = 1 ] || fail "the install said $status"
grep -qx "Wrote the tenant key to $home/.codex/vorl-gateway.key" "$scratch/out" ||
  fail "the install did not say what it wrote: $(cat "$scratch/out")"
if grep -q 'Installed' "$scratch/out"; then fail "the install gave its summary"; fi
# config.toml's holds the first bytes of the old key in its comment.
want=$(
  still "$home/.codex/.config.toml.vorlhub-old"
  still "$home/.codex/.vorl-gateway.key.vorlhub-old"
  still "$home/..bashrc.vorlhub-old"
  still "$home/..profile.vorlhub-old"
  still "$home/.config/environment.d/.vorl-codex-gateway.conf.vorlhub-old"
)
[ "$(cat "$scratch/err")" = "$want" ] || fail "the install's errors: $(cat "$scratch/err")"
[ "$(cat "$home/.codex/vorl-gateway.key")" = sk_vorl_second_0123456789 ] || fail "the new key was not written"

# The uninstall: every file is done, and each second name holding a key said.
run unlink-fails -uninstall
[ "$status" = 1 ] || fail "the uninstall said $status"
[ ! -s "$scratch/out" ] || fail "the uninstall said: $(cat "$scratch/out")"
[ ! -e "$home/.codex/vorl-gateway.key" ] || fail "the key file is still there"
# Those the install left, which this run could not remove either, and the
# key file's own.
for aside in .codex/.config.toml .codex/.vorl-gateway.key ..bashrc ..profile \
  .config/environment.d/.vorl-codex-gateway.conf; do
  grep -qxF "$(still "$home/$aside.vorlhub-old")" "$scratch/err" ||
    fail "the uninstall did not name $aside.vorlhub-old: $(cat "$scratch/err")"
done
[ -n "$(left)" ] || fail "nothing was left, the filter did not hold"

# The next run takes every leftover away before it plans.
run -uninstall
[ "$status" = 0 ] || fail "the next uninstall said $status: $(cat "$scratch/err")"
[ "$(cat "$scratch/out")" = "Uninstalled. Fully quit Codex so it drops the old configuration." ] ||
  fail "the next uninstall said: $(cat "$scratch/out")"
[ -z "$(left)" ] || fail "left behind: $(left)"
if grep -rq sk_vorl_ "$home"; then fail "a key is still in the home: $(grep -rl sk_vorl_ "$home")"; fi
[ "$failures" = 0 ] || exit 1
echo "second names that cannot be removed: said, status 1, taken away by the next run"
