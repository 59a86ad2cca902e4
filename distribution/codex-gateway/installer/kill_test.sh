#!/usr/bin/env bash
# SIGKILL at every system-call stop of an install, a reinstall with another
# key, one with a shorter key and an uninstall in a realistic home, and at
# random instants of an install over 8 MiB files: each of config.toml, the
# startup file and the environment.d file is, every time, byte for byte the
# text before the run or the text after it. The next run succeeds and leaves
# nothing beside the files.
#   kill_test.sh INSTALLER KILL_AT
set -euo pipefail
installer=$1
kill_at=$2
"$kill_at" 1 true >/dev/null 2>&1 || { echo "SKIPPED: ptrace is not allowed here"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
files=(.codex/config.toml .bashrc .config/environment.d/vorl-codex-gateway.conf)

# A run of the installer on the home in $1.
cmd() {
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 "$@"
}
install_args() { echo "$installer -silent -gateway https://gw.example.test/v1 -api-key $1"; }

# Each file of $1 is byte for byte that of $2 or of $3 (a missing file too).
whole() {
  local f
  for f in "${files[@]}"; do
    if [ -e "$1/$f" ]; then
      cmp -s "$1/$f" "$2/$f" || cmp -s "$1/$f" "$3/$f" || { echo "$f"; return 1; }
    else
      [ ! -e "$2/$f" ] || [ ! -e "$3/$f" ] || { echo "$f (missing)"; return 1; }
    fi
  done
}
leftovers() { find "$1" -name '*.vorlhub-new' -o -name '*.vorlhub-old'; }
# What a killed run left beside a file that takes the key (all but
# config.toml, which shows ten bytes of it) that holds a key and that group
# or others may read.
readable_keys() {
  find "$1" \( -name '*.vorlhub-new' -o -name '*.vorlhub-old' \) ! -name '.config.toml.*' \
    -perm /077 -exec grep -l sk_vorl_ {} +
}

# A realistic home: the user's settings and Codex's tables, a Debian .bashrc
# (0644, as Debian makes it) with an export of the user's own, a desktop's
# ~/.config.
base=$scratch/base
mkdir -p "$base/.codex" "$base/.config"
{
  printf 'model = "o3"\napproval_policy = "on-request"\n\n'
  for i in $(seq 1 20); do printf '[projects."/home/u/src/p%d"]\ntrust_level = "trusted"\n\n' "$i"; done
  printf '[mcp_servers.docs]\ncommand = "docs-mcp"\nargs = ["--port", "9"]\n'
} >"$base/.codex/config.toml"
{
  cat /etc/skel/.bashrc 2>/dev/null || printf 'alias ll="ls -l"\n'
  printf 'export OPENAI_API_KEY=mine\n'
} >"$base/.bashrc"
chmod 0644 "$base/.bashrc"

# Every stop of one run, from the home in $2, killed there.
every_stop() {
  local name=$1 from=$2
  shift 2
  local after=$scratch/after work=$scratch/work
  rm -rf "$after" && cp -a "$from" "$after"
  cmd "$after" "$@" >/dev/null 2>&1 || { fail "$name: the run fails"; return; }
  rm -rf "$work" && cp -a "$from" "$work"
  local total
  total=$(cmd "$work" "$kill_at" 1000000000 "$@" 2>&1 >/dev/null | tail -n 1 || true)
  [ "${total:-0}" -gt 0 ] || { fail "$name: no system calls counted"; return; }
  local n bad
  for n in $(seq 1 "$total"); do
    rm -rf "$work" && cp -a "$from" "$work"
    cmd "$work" "$kill_at" "$n" "$@" >/dev/null 2>&1 || true
    if ! bad=$(whole "$work" "$from" "$after"); then
      fail "$name: killed at stop $n of $total, $bad is neither old nor new"
      continue
    fi
    if [ -n "$(readable_keys "$work")" ]; then
      fail "$name: killed at stop $n of $total, $(readable_keys "$work") holds a key others may read"
    fi
    cmd "$work" "$@" >/dev/null 2>&1 || fail "$name: the run after a kill at stop $n fails"
    [ -z "$(leftovers "$work")" ] || fail "$name: the run after a kill at stop $n left $(leftovers "$work")"
  done
  echo "$name: killed at each of $total stops"
}

installed_a=$scratch/installed-a
cp -a "$base" "$installed_a"
cmd "$installed_a" $(install_args sk_vorl_first_key_0123456789) >/dev/null
installed_b=$scratch/installed-b
cp -a "$installed_a" "$installed_b"
cmd "$installed_b" $(install_args sk_vorl_second_key_which_is_longer_0123456789) >/dev/null

every_stop install "$base" $(install_args sk_vorl_first_key_0123456789)
every_stop "reinstall with another key" "$installed_a" $(install_args sk_vorl_second_key_which_is_longer_0123456789)
every_stop "reinstall with a shorter key" "$installed_b" $(install_args sk_vorl_k)
every_stop uninstall "$installed_b" "$installer" -silent -uninstall

# Random instants of an install over 8 MiB files, for a user of sh, whose
# shell checks an 8 MiB .profile in a blink.
files=(.codex/config.toml .profile .config/environment.d/vorl-codex-gateway.conf)
cmd() {
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/sh LANG=C.UTF-8 "$@"
}
big=$scratch/big
mkdir -p "$big/.codex" "$big/.config"
python3 - "$big" <<'PY'
import sys
home = sys.argv[1]
with open(home + "/.codex/config.toml", "w") as f:
    f.write('model = "o3"\n\n')
    i = 0
    while f.tell() < 8 << 20:
        f.write('[projects."/home/u/src/project-%d"]\ntrust_level = "trusted"\n\n' % i)
        i += 1
with open(home + "/.profile", "w") as f:
    i = 0
    while f.tell() < 8 << 20:
        f.write("alias a%d='ls -l'  # a line of the user's\n" % i)
        i += 1
PY
big_after=$scratch/big-after
cp -a "$big" "$big_after"
start=$(date +%s%N)
cmd "$big_after" $(install_args sk_vorl_big_key_0123456789) >/dev/null
micros=$((($(date +%s%N) - start) / 1000))
work=$scratch/work
for i in $(seq 1 40); do
  rm -rf "$work" && cp -a "$big" "$work"
  cmd "$work" $(install_args sk_vorl_big_key_0123456789) >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '0.%06d' $((RANDOM * 32768 % (micros + 1))))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! bad=$(whole "$work" "$big" "$big_after"); then fail "8 MiB files: a kill left $bad neither old nor new"; fi
  cmd "$work" $(install_args sk_vorl_big_key_0123456789) >/dev/null 2>&1 || fail "8 MiB files: the run after a kill fails"
  [ -z "$(leftovers "$work")" ] || fail "8 MiB files: the run after a kill left $(leftovers "$work")"
done
echo "8 MiB files: killed at 40 random instants of a ${micros} µs run"

[ "$failures" -eq 0 ] || exit 1
echo "PASSED: every file old or new at every kill"
