#!/usr/bin/env bash
# scripts/release refuses a default gateway under a reserved name before it
# builds anything, unless told the archives are for tests only; the
# README's line for a vendor's own gateway is taken as written.
#   release_default_test.sh REPO
set -euo pipefail
repo=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# What a build or a release would change.
state() {
  for f in "$repo"/dist/* "$repo"/build-release/codex-gateway-installer; do
    [ -e "$f" ] && stat -c '%n %Y %s' "$f"
  done
  true
}
before=$(state)
for url in "" https://gateway.vorl.example/v1 https://GW.Example/v1 https://gw.test./v1 \
  https://localhost:8443/v1 https://a.localhost/v1 https://user@gw.invalid/team/v1; do
  status=0
  out=$(cd /tmp && env DEFAULT_GATEWAY_URL="$url" "$repo/scripts/release" 2>&1) || status=$?
  [ "$status" = 1 ] || fail "release with '$url' ended $status: $out"
  case $out in
  "release: the default gateway "*" is under a reserved name and can never answer."*"DEFAULT_GATEWAY_URL=https://<your gateway host>/v1 scripts/release"*) ;;
  *) fail "release with '$url' said: $out" ;;
  esac
done
[ "$(state)" = "$before" ] || fail "a refused release changed the build or dist/"

# --check applies the build's own rule: a default the base URL rules would
# refuse or change is refused, nothing built.
for url in http://gateway.acme-corp.com/v1 https://gateway.acme-corp.com \
  https://gateway.acme-corp.com/team/v1/ https://gateway.acme-corp.com/v2; do
  status=0
  out=$(cd "$repo" && env DEFAULT_GATEWAY_URL="$url" scripts/release --check 2>&1) || status=$?
  [ "$status" = 1 ] || fail "--check with '$url' ended $status: $out"
  case $out in
  *"DEFAULT_GATEWAY_URL \"$url\""*"DEFAULT_GATEWAY_URL=https://<your gateway host>/v1 scripts/release"*) ;;
  *) fail "--check with '$url' said: $out" ;;
  esac
done
[ "$(state)" = "$before" ] || fail "a refused --check changed the build or dist/"

# The README's vendor line, with a host put in, passes the check.
line=$(grep -E '^DEFAULT_GATEWAY_URL=https://<your gateway host>/v1 scripts/release$' "$repo/README.md") ||
  fail "the README has no vendor line"
out=$(cd "$repo" && eval "${line//<your gateway host>/gateway.vendor-corp.com} --check")
[ "$out" = "release: the default gateway is https://gateway.vendor-corp.com/v1" ] || fail "vendor line: $out"
# For tests, the placeholder is allowed.
out=$(cd "$repo" && env -u DEFAULT_GATEWAY_URL scripts/release --for-tests --check) ||
  fail "--for-tests refused the placeholder"
status=0
"$repo/scripts/release" --bogus 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown option ended $status"
echo PASSED
