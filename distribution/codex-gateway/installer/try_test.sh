#!/usr/bin/env bash
# scripts/try in a fresh home fetches only what the native build needs: no
# Zig, no Codex CLI; it builds the installer in a copy of the sources and
# tries it in a throwaway home.
#   try_test.sh REPO
set -euo pipefail
repo=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
copy=$scratch/clone
mkdir -p "$copy"
(cd "$repo" && git ls-files -z | xargs -0 cp --parents -t "$copy")
fresh=$scratch/home
mkdir -p "$fresh"
# The compiles come from the machine's ccache, where they are; nothing else
# of the real home is seen.
ccache_dir=${CCACHE_DIR:-$HOME/.cache/ccache}
status=0
(cd "$copy" && env HOME="$fresh" CCACHE_DIR="$ccache_dir" CCACHE_BASEDIR="$copy" CCACHE_NOHASHDIR=true \
  TMPDIR="$scratch" scripts/try) >"$scratch/out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "scripts/try ended $status: $(tail -n 20 "$scratch/out")"
grep -q '^OK: base URL is https://gw.example.test/v1 (not OpenAI).$' "$scratch/out" ||
  fail "scripts/try did not verify: $(tail -n 20 "$scratch/out")"
cache=$fresh/.cache/codex-gateway-installer
if [ -d "$cache" ] && [ -n "$(ls -A "$cache")" ]; then
  fail "scripts/try fetched: $(ls "$cache")"
fi
echo PASSED
