#!/usr/bin/env bash
# A large startup file that another program cuts short while the installer
# reads it: the run says so, ends with status 1 and writes nothing.
#   cut_short_test.sh INSTALLER CUT_SHORT
set -euo pipefail
installer=$1
cut_short=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
mkdir -p "$home/.codex"
printf 'model = "o3"\n' >"$home/.codex/config.toml"
head -c $((2 << 20)) /dev/zero | tr '\0' '#' >"$home/.zshrc"
status=0
"$cut_short" "$home/.zshrc" env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/zsh \
  "$installer" -silent -gateway https://gw.example.test/v1 -api-key sk_vorl_cut_0123456789 \
  >"$scratch/out" 2>"$scratch/err" || status=$?
if [ "$status" = 2 ]; then echo "SKIPPED: ptrace is not allowed here"; exit 77; fi
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
[ "$status" = 1 ] || fail "status $status, not 1"
[ "$(cat "$scratch/err")" = "error: a file changed while the installer read it; run it again" ] ||
  fail "standard error: $(cat "$scratch/err")"
[ ! -s "$scratch/out" ] || fail "standard output: $(cat "$scratch/out")"
[ "$(cat "$home/.codex/config.toml")" = 'model = "o3"' ] || fail "config.toml was written"
[ ! -s "$home/.zshrc" ] || fail ".zshrc is not as the other program left it"
made=$(cd "$home" && find . ! -name . ! -name .codex ! -name config.toml ! -name .zshrc)
[ -z "$made" ] || fail "the run made $made"
[ "$failures" = 0 ] || exit 1
echo "a startup file cut short while it is read: the error, nothing written"
