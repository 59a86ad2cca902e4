#!/usr/bin/env bash
# -online with the real curl against a loopback HTTPS stand-in
# (scripts/stand-ins/models-gateway) whose certificate comes from a CA made
# here with openssl and given to curl by CURL_CA_BUNDLE. A wrapper first on
# PATH keeps every argument of every curl run: the key must be in none.
#   online_test.sh INSTALLER
# Exit status 77 (skipped) when curl, openssl or python3 is missing.
set -euo pipefail
installer=$1
repo=$(cd "$(dirname "$0")/../../.." && pwd)
stand_ins=$repo/scripts/stand-ins

skip() {
  echo "SKIPPED: $*"
  exit 77
}
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || skip "no $tool; scripts/bootstrap installs it"
done
real_curl=$(command -v curl)

scratch=$(mktemp -d)
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$scratch/out" "$scratch/err"; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# A CA of the test's own, a certificate from it for this machine's loopback
# names, and one for a host name that is not the one asked.
pki=$scratch/pki
mkdir "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 1 \
  -subj /CN=online-test-ca 2>/dev/null
certificate() {
  local name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" \
    -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\n' "$san" >"$pki/$name.ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 1 -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
}
certificate loopback DNS:localhost,IP:127.0.0.1
certificate elsewhere DNS:elsewhere.example.test

key=sk_vorl_tenant_online
# Starts a stand-in; its port in $port. Its requests go to $3, when given.
serve() {
  local cert=$1 mode=$2 requests=${3:-}
  local port_file=$scratch/port.$RANDOM
  REQUEST_LOG=$requests python3 "$stand_ins/models-gateway" "$pki/$cert.pem" "$pki/$cert.key" \
    "$key" "$mode" "$port_file" &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  [ -s "$port_file" ] || fail "the stand-in did not start"
  port=$(cat "$port_file")
}

# curl as found through PATH, each run's arguments kept, one a line.
bin=$scratch/bin
mkdir "$bin"
curl_log=$scratch/curl-args
: >"$curl_log"
cat >"$bin/curl" <<SH
#!/bin/sh
{ echo "run"; for a in "\$@"; do printf '%s\n' "\$a"; done; } >>"$curl_log"
exec "$real_curl" "\$@"
SH
chmod +x "$bin/curl"

home=$scratch/home
log=$scratch/log
mkdir "$home" "$log"
# A home as a new login has it; launchctl and osascript are the stand-ins.
#   run [NAME=VALUE...] -- ARGS...
run() {
  local vars=()
  while [ "$1" != -- ]; do
    vars+=("$1")
    shift
  done
  shift
  env -i HOME="$home" PATH="$bin:$stand_ins:/usr/bin:/bin" SHELL=/bin/bash LANG=C.UTF-8 \
    CURL_CA_BUNDLE="$pki/ca.pem" STAND_IN_LOG="$log" "${vars[@]}" "$installer" "$@" \
    >"$scratch/out" 2>"$scratch/err"
}
status=0
expect() { # STATUS: the run's status must be that
  [ "$status" = "$1" ] || fail "status $status, not $1"
}
last_line() { tail -n 1 "$scratch/out"; }
home_state() { (cd "$home" && find . -printf '%p %m %s\n' | sort && find . -type f -exec cat {} +); }

serve loopback models
url=https://localhost:$port/v1

# A key the gateway takes: the install goes on, -verify says OK.
run -- -silent -online -gateway "$url" -api-key "$key" || status=$?
expect 0
grep -q '^Installed (Preview)\.$' "$scratch/out" || fail "no install summary"
status=0
run -- -silent -verify -online || status=$?
expect 0
[ "$(last_line)" = "OK: the gateway takes the tenant key (GET $url/models: 200)." ] ||
  fail "verify: $(last_line)"

# -verify asks with the key Codex sends, the key file's, whatever the
# environment holds.
status=0
run OPENAI_API_KEY=sk_vorl_mistyped -- -silent -verify -online || status=$?
expect 0
# A key it refuses: -verify fails; an install fails with nothing written
# and no launchctl run.
run -- -silent -gateway "$url" -api-key sk_vorl_mistyped || fail "install of a mistyped key"
status=0
run -- -silent -verify -online || status=$?
expect 1
[ "$(last_line)" = "FAIL: the gateway refuses the tenant key (GET $url/models: 401); Codex will not work." ] ||
  fail "verify of a refused key: $(last_line)"
run -- -silent -online -gateway "$url" -api-key "$key" || fail "install of the tenant key"
before=$(home_state)
rm -f "$log"/*
status=0
run -- -silent -online -gateway "$url" -api-key sk_vorl_mistyped || status=$?
expect 1
[ "$(cat "$scratch/err")" = "error: the gateway refuses the tenant key (GET $url/models: 401)" ] ||
  fail "install of a refused key"
[ "$(home_state)" = "$before" ] || fail "the refused install changed the home"
[ -z "$(ls "$log")" ] || fail "the refused install ran launchctl"

# Dialog mode: the error in a stop-icon dialog.
printf 'ok %s\nok\n' "$url" >"$scratch/replies"
status=0
run OSASCRIPT_REPLIES="$scratch/replies" -- -online -api-key sk_vorl_mistyped || status=$?
expect 1
grep -qa 'error: the gateway refuses the tenant key (GET .*/models: 401).*with icon stop' "$log"/002 ||
  fail "no stop-icon dialog: $(tr '\0' ' ' <"$log"/002)"
[ "$(home_state)" = "$before" ] || fail "the refused dialog install changed the home"

# A gateway without a model list says nothing of the key: a note, status 0,
# and an install goes on.
serve loopback no-models
quiet_url=https://localhost:$port/v1
status=0
run OPENAI_BASE_URL="$quiet_url" -- -silent -verify -online || status=$?
# config.toml names the first gateway; the process environment is read
# only where config.toml has no URL, so this asks the first one again.
expect 0
status=0
run -- -silent -online -gateway "$quiet_url" -api-key "$key" || status=$?
expect 0
status=0
run -- -silent -verify -online || status=$?
expect 0
[ "$(last_line)" = "Note: the gateway lists no models (GET $quiet_url/models: 404), so its answer says nothing of the key." ] ||
  fail "verify of a gateway without models: $(last_line)"

# Nothing listens, or the certificate names another host: curl's own words.
serve elsewhere models
wrong_name_url=https://localhost:$port/v1
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
for target in "https://localhost:$closed_port/v1" "$wrong_name_url"; do
  before=$(home_state)
  status=0
  run -- -silent -online -gateway "$target" -api-key "$key" || status=$?
  expect 1
  grep -q "^error: the gateway at $target could not be reached ([^)]" "$scratch/err" ||
    fail "install against $target: $(cat "$scratch/err")"
  [ "$(home_state)" = "$before" ] || fail "the install against $target changed the home"
done
run -- -silent -gateway "$wrong_name_url" -api-key "$key" || fail "install without -online"
status=0
run -- -silent -verify -online || status=$?
expect 1
case $(last_line) in
"FAIL: the gateway at $wrong_name_url could not be reached ("?*"); Codex will not work.") ;;
*) fail "verify against a certificate for another name: $(last_line)" ;;
esac

# The user's ~/.curlrc is not read: a "location" there would follow the
# gateway's redirect and hand the key to wherever it points.
serve loopback models "$scratch/elsewhere-requests"
elsewhere=https://localhost:$port/v1/models
serve loopback "redirect:$elsewhere" "$scratch/redirect-requests"
redirect_url=https://localhost:$port/v1
printf 'location\n' >"$home/.curlrc"
run -- -silent -gateway "$redirect_url" -api-key "$key" || fail "install for the redirect"
status=0
run -- -silent -verify -online || status=$?
expect 1
[ "$(last_line)" = "FAIL: the gateway answered GET $redirect_url/models with 302; Codex may not work." ] ||
  fail "verify against a redirect: $(last_line)"
[ ! -s "$scratch/elsewhere-requests" ] || fail "the key went where the redirect pointed"
[ "$(wc -l <"$scratch/redirect-requests")" -eq 1 ] || fail "not one request to the gateway"
rm "$home/.curlrc"

# Braces and brackets in the URL are plain characters: one request, to the
# gateway alone, never one to each name of a list.
serve loopback models "$scratch/glob-requests"
glob_url="https://localhost:$port/{a,b}/[1-2]/v1"
run -- -silent -gateway "$glob_url" -api-key "$key" || fail "install with braces in the URL"
status=0
run -- -silent -verify -online || status=$?
expect 0
[ "$(cat "$scratch/glob-requests")" = "/{a,b}/[1-2]/v1/models Bearer $key" ] ||
  fail "the URL was not asked as it stands: $(cat "$scratch/glob-requests")"

# curl never saw the key, nor anything but -q --config -.
[ "$(grep -c '^run$' "$curl_log")" -gt 0 ] || fail "curl never ran"
if grep -v -x -e run -e -q -e --config -e - "$curl_log" | grep -q .; then
  fail "curl got other arguments: $(cat "$curl_log")"
fi
grep -q "$key\|mistyped" "$curl_log" && fail "the key stood in curl's arguments"

# Without -online no curl runs, in any run.
: >"$curl_log"
run -- -silent -gateway "$url" -api-key "$key" || fail "install"
run -- -silent -verify || fail "verify"
run -- -silent -uninstall || fail "uninstall"
printf 'ok %s\nok\n' "$url" >"$scratch/replies"
run OSASCRIPT_REPLIES="$scratch/replies" -- -api-key "$key" || fail "dialog install"
[ ! -s "$curl_log" ] || fail "curl ran without -online"
echo "PASSED"
