#!/usr/bin/env bash
# The installer against the real Codex CLI: each scenario runs Codex with a
# scratch HOME, in a network namespace of its own that has loopback alone,
# against the gateway stand-in on 127.0.0.1. Every wait is bounded.
#   codex_cli_test.sh INSTALLER TOML_DUMP VERSION SCENARIO
# VERSION is one of scripts/codex-cli --versions. Exit status 77 (skipped)
# when that Codex CLI or a network namespace is missing, or the scenario
# needs what that version lacks, with the reason on standard output.
set -euo pipefail
installer=$1
toml_dump=$2
version=$3
scenario=$4
repo=$(cd "$(dirname "$0")/../../.." && pwd)
codex=$("$repo/scripts/codex-cli" --where "$version")
gateway=$repo/scripts/stand-ins/gateway
name_server=$repo/scripts/stand-ins/dns
app_server_turn=$(cd "$(dirname "$0")" && pwd)/test_tools/app_server_turn.py
port=18080
url=http://127.0.0.1:$port/v1

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ -x "$codex" ] || skip "no Codex CLI $version at $codex; scripts/bootstrap installs it"
unshare_net=(unshare -n)
[ "$(id -u)" -eq 0 ] || unshare_net=(unshare -rn)
"${unshare_net[@]}" true 2>/dev/null || skip "cannot make a network namespace here (${unshare_net[*]})"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
home=$scratch/home
mkdir -p "$home"
requests=$scratch/requests.log
: >"$requests"
# The names Codex asks for, where a scenario answers them.
names=$scratch/names.log

fail() {
  echo "FAIL: $*" >&2
  for f in "$home/.codex/config.toml" "$requests" "$names" "$scratch/codex.out"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Runs with an environment made from scratch, as a new login would have it.
in_home() { env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/bash LANG=C.UTF-8 "$@"; }
install() { in_home "$installer" -silent -gateway "$url" -api-key "$1" >/dev/null || fail "install"; }
uninstall() { in_home "$installer" -silent -uninstall >/dev/null || fail "uninstall"; }
codex_offline() { in_home timeout 60 "${unshare_net[@]}" "$codex" "$@"; }

# One `codex exec` turn against the stand-in, run by `bash -c` as the
# command given says (by default it sources .bashrc first, as a terminal
# would), with the environment of a new login and what `turn_vars` adds.
turn_vars=()
exec_turn() {
  local command=${1:-'. "$HOME/.bashrc"; exec "$@"'}
  in_home "${turn_vars[@]}" timeout 90 "${unshare_net[@]}" bash -c '
    ip link set lo up
    python3 "$1" "$2" "$3" &
    for _ in $(seq 100); do (: >/dev/tcp/127.0.0.1/"$2") 2>/dev/null && break; sleep 0.1; done
    cd "$HOME" && timeout 60 bash -c "$5" _ "$4" exec --skip-git-repo-check "say hi" </dev/null >"$6" 2>&1
    status=$?
    kill %1
    exit $status
  ' _ "$gateway" "$port" "$requests" "$codex" "$command" "$scratch/codex.out"
}

# The steps of app_server_turn.py through one app server, in a network
# namespace of its own with the gateway stand-in (taking only the key in
# $accepted, where that file exists) and a second one at $other_url, with
# the environment of a new login and what `turn_vars` adds. A step
# "sh:$scratch/mark N" keeps what reached each so far in $scratch/N.requests
# and $scratch/N.others and starts both logs anew.
other_port=18081
other_url=http://127.0.0.1:$other_port/v1
others=$scratch/others.log
accepted=$scratch/accepted-key
cat >"$scratch/mark" <<SH
#!/bin/sh
cp "$requests" "$scratch/\$1.requests" && : >"$requests" && cp "$others" "$scratch/\$1.others" && : >"$others"
SH
chmod +x "$scratch/mark"
app_server_session() {
  : >"$requests"
  : >"$others"
  local takes=""
  [ ! -f "$accepted" ] || takes=$accepted
  in_home "${turn_vars[@]}" timeout 240 "${unshare_net[@]}" bash -c '
    ip link set lo up
    python3 "$1" "$2" "$3" ${6:+"$6"} &
    python3 "$1" "$4" "$5" &
    for p in "$2" "$4"; do
      for _ in $(seq 100); do (: >/dev/tcp/127.0.0.1/"$p") 2>/dev/null && break; sleep 0.1; done
    done
    cd "$HOME" && python3 "${@:8}" </dev/null >"$7" 2>&1
    status=$?
    kill %1 %2
    exit $status
  ' _ "$gateway" "$port" "$requests" "$other_port" "$others" "$takes" "$scratch/codex.out" \
    "$app_server_turn" "$codex" "$@" || fail "the app server session failed: $(cat "$scratch/codex.out")"
}
# Whether LOG holds a model request with KEY, or none at all.
posted() { grep -q "\"method\": \"POST\", \"path\": \"/v1/responses\", \"authorization\": \"Bearer $2\"" "$1"; }
posted_none() { ! grep -q '"method": "POST"' "$1"; }

expect_only_key() {
  grep -q '"path": "/v1/responses"' "$requests" || fail "no request reached the gateway stand-in"
  if grep -v "\"authorization\": \"Bearer $1\"" "$requests" | grep -q .; then
    fail "a request carried another credential than the tenant key"
  fi
}

b64url() { printf '%s' "$1" | base64 -w0 | tr '+/' '-_' | tr -d '='; }
jwt() { echo "$(b64url '{"alg":"none","typ":"JWT"}').$(b64url "$1").sig"; }

case $scenario in
exec-fresh)
  install sk_vorl_tenant_fresh
  exec_turn || fail "codex exec failed"
  expect_only_key sk_vorl_tenant_fresh
  key_file=$home/.codex/vorl-gateway.key
  [ "$(stat -c %a "$key_file")" = 600 ] || fail "the key file is not 0600"
  [ "$(cat "$key_file"; echo .)" = "sk_vorl_tenant_fresh
." ] || fail "the key file does not hold the key and a line end"
  uninstall
  [ ! -e "$key_file" ] || fail "the key file outlived the uninstall"
  ;;
exec-any-environment)
  # Codex reads the key from its file: no environment of the shell that
  # starts it matters.
  cp /etc/skel/.bashrc "$home/.bashrc" 2>/dev/null || printf 'case $- in *i*) ;; *) return;; esac\n' >"$home/.bashrc"
  install sk_vorl_tenant_anywhere
  exec_turn 'exec "$@"' || fail "codex exec with an empty environment failed"
  expect_only_key sk_vorl_tenant_anywhere
  # The bash that ssh starts for a command reads .bashrc, which returns at
  # Debian's guard for a shell that is not interactive.
  : >"$requests"
  exec_turn '. "$HOME/.bashrc"; exec "$@"' || fail "codex exec over ssh's bash failed"
  expect_only_key sk_vorl_tenant_anywhere
  # A key of the user's own exported after ours, by a .bashrc without the
  # guard: the shell that starts Codex holds it.
  sed -i '/\*) return;;/d' "$home/.bashrc"
  printf 'export OPENAI_API_KEY=sk-users-own-key\n' >>"$home/.bashrc"
  : >"$requests"
  exec_turn '. "$HOME/.bashrc"; [ "$OPENAI_API_KEY" = sk-users-own-key ] || exit 99; exec "$@"' ||
    fail "codex exec with another key exported failed"
  expect_only_key sk_vorl_tenant_anywhere
  ;;
exec-codex-only)
  # Codex's own files alone: on a fresh home Codex sends the key with no
  # startup file at all; after a full install, -codex-only takes every
  # block out, gives the user's own export back, and Codex still sends the
  # tenant key from a shell that exports the user's. -verify, with this
  # Codex on PATH, finds all in order each time.
  mkdir -p "$scratch/bin"
  ln -s "$codex" "$scratch/bin/codex"
  verify_codex_only() {
    status=0
    in_home PATH="$scratch/bin:/usr/bin:/bin" timeout 60 "${unshare_net[@]}" "$installer" -silent -verify \
      -gateway "$url" -api-key sk_vorl_tenant_codex_only >"$scratch/out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "-verify after -codex-only said $status: $(cat "$scratch/out")"
    grep -qxF "OK: the Codex on PATH ($version) loads this configuration." "$scratch/out" &&
      grep -qxF "OK: the key file holds the expected tenant key." "$scratch/out" ||
      fail "-verify after -codex-only: $(cat "$scratch/out")"
  }
  in_home "$installer" -silent -codex-only -gateway "$url" -api-key sk_vorl_tenant_codex_only \
    >/dev/null || fail "-codex-only on a fresh home"
  [ -z "$(find "$home" -type f ! -path "$home/.codex/*")" ] || fail "-codex-only wrote outside .codex"
  verify_codex_only
  exec_turn 'exec "$@"' || fail "codex exec after -codex-only on a fresh home failed"
  expect_only_key sk_vorl_tenant_codex_only
  printf 'export OPENAI_API_KEY=sk-users-own-key\n' >"$home/.bashrc"
  install sk_vorl_tenant_full
  in_home "$installer" -silent -codex-only -gateway "$url" -api-key sk_vorl_tenant_codex_only \
    >/dev/null || fail "-codex-only after a full install"
  [ "$(cat "$home/.bashrc")" = "export OPENAI_API_KEY=sk-users-own-key" ] ||
    fail ".bashrc did not come back as it was: $(cat "$home/.bashrc")"
  if grep -rq sk_vorl_tenant "$home" --exclude-dir=.codex; then fail "a key of ours is left outside .codex"; fi
  verify_codex_only
  : >"$requests"
  exec_turn '. "$HOME/.bashrc"; [ "$OPENAI_API_KEY" = sk-users-own-key ] || exit 99; exec "$@"' ||
    fail "codex exec after -codex-only failed"
  expect_only_key sk_vorl_tenant_codex_only
  ;;
app-server-rotation)
  # A Codex app server that is already running takes a new key at the first
  # 401 of the old one: no restart after a rotation.
  "$codex" exec --help 2>/dev/null | grep -q -- --remote || skip "Codex $version has no exec --remote"
  accepted=$scratch/accepted-key
  echo sk_vorl_tenant_before >"$accepted"
  install sk_vorl_tenant_before
  in_home timeout 240 "${unshare_net[@]}" bash -c '
    ip link set lo up
    python3 "$1" "$2" "$3" "$4" &
    for _ in $(seq 100); do (: >/dev/tcp/127.0.0.1/"$2") 2>/dev/null && break; sleep 0.1; done
    cd "$HOME"
    codex=$5
    installer=$6
    url=$7
    trap "timeout 30 \"$codex\" app-server daemon stop </dev/null >/dev/null 2>&1; kill %1" EXIT
    timeout 60 "$codex" app-server daemon start </dev/null >/dev/null 2>&1 || exit 10
    timeout 60 "$codex" exec --skip-git-repo-check --remote unix:// "say hi" </dev/null >/dev/null 2>&1 || exit 11
    "$installer" -silent -gateway "$url" -api-key sk_vorl_tenant_after >/dev/null || exit 12
    echo sk_vorl_tenant_after >"$4"
    : >"$3"
    timeout 60 "$codex" exec --skip-git-repo-check --remote unix:// "say hi" </dev/null >"$8" 2>&1 || exit 13
  ' _ "$gateway" "$port" "$requests" "$accepted" "$codex" "$installer" "$url" "$scratch/codex.out" ||
    fail "the app server turns failed (status $?)"
  grep -q '"method": "POST", "path": "/v1/responses", "authorization": "Bearer sk_vorl_tenant_after"' "$requests" ||
    fail "the running app server never sent the new key"
  ;;
app-server-sessions)
  # An app server that was running before the install (an editor's, the
  # interactive client's): a thread that is open goes on to the provider
  # and URL it started with after a first install and after a new gateway
  # URL, while a new thread in the same app server reads config.toml again
  # and reaches the gateway; after a new key alone the open thread sends
  # the new key at the first 401 of the old one.
  mkdir -p "$home/.codex"
  cat >"$home/.codex/config.toml" <<TOML
model_provider = "own"

[model_providers.own]
name = "Own"
base_url = "$other_url"
env_key = "OWN_KEY"
wire_api = "responses"
TOML
  echo sk_vorl_tenant_first >"$accepted"
  turn_vars=(OWN_KEY=sk-users-own-key)
  app_server_session turn \
    "sh:$scratch/mark 1 && $installer -silent -gateway $url -api-key sk_vorl_tenant_first >/dev/null" \
    turn "sh:$scratch/mark 2" thread turn
  posted "$scratch/1.others" sk-users-own-key || fail "the user's own provider got no turn before the install"
  posted "$scratch/2.others" sk-users-own-key && posted_none "$scratch/2.requests" ||
    fail "after a first install, the open thread did not go on to the user's own provider"
  posted "$requests" sk_vorl_tenant_first && posted_none "$others" ||
    fail "after a first install, a new thread did not reach the gateway with the tenant key"

  # A new gateway URL, the key the same: the other stand-in is the old gateway.
  turn_vars=()
  rm -rf "$home" && mkdir "$home"
  in_home "$installer" -silent -gateway "$other_url" -api-key sk_vorl_tenant_same >/dev/null || fail "install"
  echo sk_vorl_tenant_same >"$accepted"
  app_server_session turn \
    "sh:$scratch/mark 1 && $installer -silent -gateway $url -api-key sk_vorl_tenant_same >/dev/null" \
    turn "sh:$scratch/mark 2" thread turn
  posted "$scratch/2.others" sk_vorl_tenant_same && posted_none "$scratch/2.requests" ||
    fail "after a new gateway URL, the open thread did not go on to the old gateway"
  posted "$requests" sk_vorl_tenant_same && posted_none "$others" ||
    fail "after a new gateway URL, a new thread did not reach the new gateway"

  # A new key alone, which the gateway takes from then on: the open thread
  # is refused once and sends the new key in the same turn.
  rm -rf "$home" && mkdir "$home"
  install sk_vorl_tenant_before
  echo sk_vorl_tenant_before >"$accepted"
  app_server_session turn \
    "sh:$scratch/mark 1 && echo sk_vorl_tenant_after >$accepted && $installer -silent -gateway $url -api-key sk_vorl_tenant_after >/dev/null" \
    turn
  posted "$scratch/1.requests" sk_vorl_tenant_before || fail "no turn with the first key"
  posted "$requests" sk_vorl_tenant_after || fail "after a new key, the open thread never sent it"
  ;;
login-and-models)
  # What Codex says of itself after an install, which looks wrong and is
  # not: `codex login status` speaks of Codex's own login, which the gateway
  # provider does not use, while the gateway gets the key; the models it
  # lists are its own, whatever the gateway lists, and a turn asks for its
  # default unless config.toml names another, below the block.
  install sk_vorl_tenant_models
  status=0
  codex_offline login status </dev/null >"$scratch/out" 2>&1 || status=$?
  [ "$status" = 1 ] && grep -qx "Not logged in" "$scratch/out" ||
    fail "codex login status said $status: $(cat "$scratch/out")"
  app_server_session models turn
  default=$(grep -m 1 . "$scratch/codex.out") || fail "the app server listed no models"
  if grep -qx vorl-stand-in-model "$scratch/codex.out"; then fail "the app server listed the gateway's model"; fi
  grep -q "\"authorization\": \"Bearer sk_vorl_tenant_models\", \"model\": \"$default\"}" "$requests" ||
    fail "the turn did not ask for the default listed, $default, with the tenant key"
  sed -i '/^# <<< vorlhub Codex gateway <<<$/a model = "vorl-stand-in-model"' "$home/.codex/config.toml"
  install sk_vorl_tenant_models
  grep -qx 'model = "vorl-stand-in-model"' "$home/.codex/config.toml" || fail "the reinstall took the user's model out"
  : >"$requests"
  exec_turn || fail "codex exec with the gateway's model failed"
  grep -q '"model": "vorl-stand-in-model"}' "$requests" || fail "the turn did not ask for the model config.toml names"
  grep -q 'Model metadata for `vorl-stand-in-model` not found' "$scratch/codex.out" ||
    fail "Codex did not warn of a model it does not know"
  grep -q 'ERROR codex_models_manager::manager: failed to refresh available models: ' "$scratch/codex.out" ||
    fail "Codex took the gateway's list of models"
  ;;
verify-asks-codex)
  # -verify asks the Codex on PATH whether it loads this configuration.
  install sk_vorl_tenant_verdict
  bin=$scratch/bin
  mkdir -p "$bin"
  verify_with() { # PATH first, then the report's last line in $scratch/out
    status=0
    in_home PATH="$1:/usr/bin:/bin" timeout 60 "${unshare_net[@]}" "$installer" -silent -verify \
      >"$scratch/out" 2>&1 || status=$?
  }
  ln -s "$codex" "$bin/codex"
  verify_with "$bin"
  [ "$status" = 0 ] || fail "-verify said $status: $(cat "$scratch/out")"
  grep -qxF "OK: the Codex on PATH ($version) loads this configuration." "$scratch/out" ||
    fail "no OK from Codex $version: $(cat "$scratch/out")"
  # No Codex on PATH: no line.
  verify_with "$scratch/empty"
  [ "$status" = 0 ] && ! grep -q "Codex on PATH" "$scratch/out" || fail "a line without codex: $(cat "$scratch/out")"
  # Something else by that name: a note, the status unchanged.
  rm "$bin/codex"
  printf '#!/bin/sh\necho "codex, but not that one"\n' >"$bin/codex"
  chmod +x "$bin/codex"
  verify_with "$bin"
  [ "$status" = 0 ] || fail "-verify said $status for another codex"
  [ "$(tail -n 1 "$scratch/out")" = "Note: could not ask the Codex on PATH whether it loads this configuration (its answer was not understood)." ] ||
    fail "no note for another codex: $(cat "$scratch/out")"
  # A provider name that would drive the terminal reaches it escaped, in
  # our line and in Codex's, which quotes the name back.
  rm "$bin/codex"
  ln -s "$codex" "$bin/codex"
  cp "$home/.codex/config.toml" "$scratch/config.toml"
  printf 'model_provider = "\\u001b]0;x\\u0007\\u001b[2J"\n' >"$home/.codex/config.toml"
  verify_with "$bin"
  [ "$status" = 1 ] || fail "-verify said $status for a provider of escapes"
  if LC_ALL=C grep -q "$(printf '[\033\007]')" "$scratch/out"; then
    fail "a control character reached the terminal: $(od -c "$scratch/out" | head -40)"
  fi
  grep -qxF 'FAIL: '"$home"'/.codex/config.toml does not select the gateway provider (model_provider = "\x1b]0;x\x07\x1b[2J").' "$scratch/out" ||
    fail "no escaped provider line: $(cat "$scratch/out")"
  grep -q '^FAIL: the Codex on PATH refuses this configuration (.*\\x1b\]0;x\\x07' "$scratch/out" ||
    fail "no escaped reason from Codex: $(cat "$scratch/out")"
  cp "$scratch/config.toml" "$home/.codex/config.toml"
  # Without config.toml Codex goes to the OpenAI API whatever the
  # environment holds: FAIL.
  rm "$home/.codex/config.toml"
  verify_with "$scratch/empty"
  [ "$status" = 1 ] && grep -qxF "FAIL: $home/.codex/config.toml does not exist; Codex will not use the gateway." "$scratch/out" ||
    fail "no FAIL for a missing config.toml: $(cat "$scratch/out")"
  ;;
verify-expects)
  # What -verify says of the gateway and the key the admin expects, against
  # what Codex itself sends.
  install sk_vorl_tenant_in_force
  verify_expecting() { # ARGS...: the report in $scratch/out, its status in $status
    status=0
    in_home "$installer" -silent -verify "$@" >"$scratch/out" 2>&1 || status=$?
  }
  verify_expecting -gateway "$url" -api-key - <<<sk_vorl_tenant_in_force
  [ "$status" = 0 ] || fail "-verify with what is in force said $status: $(cat "$scratch/out")"
  [ "$(tail -n 2 "$scratch/out")" = "OK: the gateway is the expected $url.
OK: the key file holds the expected tenant key." ] || fail "no OK lines: $(cat "$scratch/out")"
  moved=http://127.0.0.1:18082/v1
  verify_expecting -gateway "$moved" -api-key sk_vorl_tenant_rotated
  [ "$status" = 1 ] || fail "-verify with another gateway and key said $status"
  [ "$(tail -n 2 "$scratch/out")" = "FAIL: the gateway is $url, not the expected $moved.
FAIL: the key file holds another tenant key than the one given." ] ||
    fail "no FAIL lines: $(cat "$scratch/out")"
  if grep -q sk_vorl_tenant "$scratch/out"; then fail "-verify showed a key: $(cat "$scratch/out")"; fi
  # Codex sends the key in force to the gateway in force, as the FAIL lines say.
  exec_turn 'exec "$@"' || fail "codex exec failed"
  expect_only_key sk_vorl_tenant_in_force
  ;;
verify-any-shell)
  # Installed with no SHELL, the block went to .bashrc; the user's login
  # shell is zsh. Codex sends the key from its file, and -verify says OK.
  printf "alias ll='ls -l'\n" >"$home/.bashrc"
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$installer" -silent -gateway "$url" \
    -api-key sk_vorl_tenant_kim >/dev/null || fail "install with no SHELL"
  grep -q sk_vorl_tenant_kim "$home/.bashrc" && [ ! -e "$home/.zshrc" ] || fail "the block is not in .bashrc alone"
  status=0
  in_home SHELL=/usr/bin/zsh "$installer" -silent -verify >"$scratch/out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "-verify for a zsh user said $status: $(cat "$scratch/out")"
  exec_turn 'exec zsh -c '"'"'exec "$@"'"'"' zsh "$@"' || fail "codex exec from zsh failed"
  expect_only_key sk_vorl_tenant_kim
  ;;
codex-home-elsewhere)
  # A shell of the user's that exports another CODEX_HOME starts a Codex
  # that reads none of what the install wrote: install says so, -verify
  # fails, and an install for that folder puts it right.
  # fish's universal variable, typed once, fish keeps in a file of its own.
  for how in zsh fish fish-universal; do
    rm -rf "$home"
    mkdir -p "$home/.config/codex"
    shell=${how%-universal}
    line=1
    if [ "$shell" = zsh ]; then
      file=.zshenv
      printf 'export CODEX_HOME=$HOME/.config/codex\n' >"$home/$file"
      from_shell='exec zsh -c '"'"'exec "$@"'"'"' zsh "$@"'
    elif [ "$how" = fish ]; then
      file=.config/fish/config.fish
      mkdir -p "$home/.config/fish"
      printf 'set -gx CODEX_HOME ~/.config/codex\n' >"$home/$file"
      from_shell='exec fish -c '"'"'exec $argv'"'"' "$@"'
    else
      file=.config/fish/fish_variables
      in_home fish -c 'set -Ux CODEX_HOME ~/.config/codex'
      line=$(grep -n 'CODEX_HOME:' "$home/$file" | cut -d: -f1)
      from_shell='exec fish -c '"'"'exec $argv'"'"' "$@"'
    fi
    folder=$home/.config/codex
    sets="$home/$file: line $line sets CODEX_HOME to $folder: Codex started from that shell"
    in_home SHELL=/usr/bin/$shell "$installer" -silent -gateway "$url" -api-key sk_vorl_tenant_chris \
      >"$scratch/out" 2>&1 || fail "install for a $shell user: $(cat "$scratch/out")"
    grep -qxF "Note: $sets reads $folder/config.toml; run the installer again with CODEX_HOME=$folder" \
      "$scratch/out" || fail "no note for $shell: $(cat "$scratch/out")"
    status=0
    in_home SHELL=/usr/bin/$shell "$installer" -silent -verify >"$scratch/out" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -qxF "FAIL: $sets does not read this configuration." "$scratch/out" ||
      fail "-verify for a $shell user said $status: $(cat "$scratch/out")"
    : >"$requests"
    exec_turn "$from_shell" || true
    if grep -q '/v1/responses' "$requests"; then fail "Codex from $shell reached the gateway: $(cat "$requests")"; fi
    if grep -q "provider: vorl-gateway" "$scratch/codex.out"; then fail "Codex from $shell used the gateway provider"; fi
    # Installed for the folder that shell gives Codex: nothing to say, and
    # Codex from that shell sends the key.
    in_home SHELL=/usr/bin/$shell CODEX_HOME="$folder" "$installer" -silent -gateway "$url" \
      -api-key sk_vorl_tenant_chris >"$scratch/out" 2>&1 || fail "install into $folder"
    if grep -q CODEX_HOME "$scratch/out"; then fail "a note after the install into $folder: $(cat "$scratch/out")"; fi
    status=0
    in_home SHELL=/usr/bin/$shell CODEX_HOME="$folder" "$installer" -silent -verify >"$scratch/out" 2>&1 ||
      status=$?
    [ "$status" = 0 ] || fail "-verify for $folder said $status: $(cat "$scratch/out")"
    : >"$requests"
    exec_turn "$from_shell" || fail "codex exec from $shell failed"
    expect_only_key sk_vorl_tenant_chris
    grep -q "provider: vorl-gateway" "$scratch/codex.out" || fail "Codex from $shell named no provider"
  done
  ;;
exec-stored-api-key)
  echo sk-old-stored-key | codex_offline login --with-api-key >/dev/null 2>&1 || fail "codex login"
  install sk_vorl_tenant_old
  install sk_vorl_tenant_new
  exec_turn || fail "codex exec failed"
  expect_only_key sk_vorl_tenant_new
  ;;
exec-chatgpt-login)
  mkdir -p "$home/.codex"
  cat >"$home/.codex/auth.json" <<JSON
{"auth_mode": "chatgpt", "OPENAI_API_KEY": null, "last_refresh": "2026-12-01T00:00:00Z",
 "tokens": {"id_token": "$(jwt '{"email": "u@example.test", "exp": 4102444800, "https://api.openai.com/auth": {"chatgpt_plan_type": "plus", "chatgpt_account_id": "acct_1", "chatgpt_user_id": "user_1"}}')",
  "access_token": "$(jwt '{"exp": 4102444800, "who": "chatgpt-access-token"}')",
  "refresh_token": "chatgpt-refresh-token", "account_id": "acct_1"}}
JSON
  codex_offline login status </dev/null 2>&1 | grep -q "Logged in using ChatGPT" || fail "the ChatGPT login was not taken"
  install sk_vorl_tenant_chatgpt
  exec_turn || fail "codex exec failed"
  expect_only_key sk_vorl_tenant_chatgpt
  ;;
exec-fails-closed)
  # Without its key file Codex sends nothing: not a stored login, not a key
  # of the environment.
  echo sk-old-stored-key | codex_offline login --with-api-key >/dev/null 2>&1 || fail "codex login"
  install sk_vorl_tenant_closed
  rm "$home/.codex/vorl-gateway.key"
  turn_vars=(OPENAI_API_KEY=sk-environment-key)
  exec_turn || true  # the stand-in answers even a request with no key
  turn_vars=()
  if grep -v '"authorization": null' "$requests" | grep -q .; then
    fail "a request carried a credential: $(cat "$requests")"
  fi
  grep -q "vorl-gateway.key" "$scratch/codex.out" || fail "codex did not name the missing key file"
  ;;
mcp-tables-survive)
  check_docs() {
    "$toml_dump" "$home/.codex/config.toml" >"$scratch/dump" || fail "config.toml is no TOML after $1"
    grep -q "^mcp_servers.docs.command = 'docs-mcp'$" "$scratch/dump" || fail "[mcp_servers.docs] lost after $1"
  }
  install sk_vorl_tenant_one
  codex_offline mcp add docs -- docs-mcp </dev/null >/dev/null 2>&1 || fail "codex mcp add"
  check_docs "codex mcp add"
  install sk_vorl_tenant_two
  check_docs "the second install"
  grep -q "^openai_base_url = '$url'$" "$scratch/dump" || fail "the gateway URL is not top-level"
  grep -q "^model_provider = 'vorl-gateway'$" "$scratch/dump" || fail "the provider is not chosen"
  uninstall
  check_docs "uninstall"
  if grep -q "vorl-gateway\|openai_base_url" "$scratch/dump"; then fail "settings left after uninstall"; fi
  ;;
doctor)
  install sk_vorl_tenant_doctor
  codex_offline doctor --json </dev/null >"$scratch/codex.out" 2>/dev/null || true
  grep -q '"model provider": "vorl-gateway"' "$scratch/codex.out" || fail "doctor does not name the provider"
  grep -q "$url" "$scratch/codex.out" || fail "doctor does not name the gateway endpoint"
  uninstall
  codex_offline doctor --json </dev/null >"$scratch/codex.out" 2>/dev/null || true
  grep -q '"model provider"' "$scratch/codex.out" || fail "doctor gave no report"
  if grep -q "vorl-gateway\|$url" "$scratch/codex.out"; then fail "doctor still names the gateway"; fi
  ;;
user-files)
  # config.toml files of the kinds Codex users have, each loaded by Codex
  # before the install, after it and after the uninstall: the install either
  # puts the gateway in force or refuses and writes nothing; the uninstall
  # gives the file back as it was.
  doctor_says() {
    codex_offline doctor --json </dev/null 2>/dev/null |
      python3 -c 'import json, sys
d = json.load(sys.stdin)["checks"]["config.load"]
print(d["status"], d["details"].get("model provider", "-"))' || echo "no-report -"
  }
  files=$scratch/files
  mkdir -p "$files"
  cat >"$files/litellm-trailing-comma" <<'TOML'
[model_providers]
lite = { name = "LiteLLM", base_url = "http://localhost:4000/v1", }
TOML
  cat >"$files/toml-1.1" <<'TOML'
note = "\e[1m>"
quiet_from = 07:32
mcp_servers.docs = {
  command = "docs-mcp",
  args = ["--port", "9"],
}
TOML
  cat >"$files/proxy-and-azure" <<'TOML'
openai_base_url_backup = "https://backup.example.test/v1"
model_provider = "azure"
"openai_base_url" = "https://proxy.example.test/v1"
[model_providers.azure]
name = "Azure"
base_url = "https://azure.example.test/openai"
env_key = "AZURE_OPENAI_API_KEY"
wire_api = "responses"
TOML
  cat >"$files/keys-in-tables" <<'TOML'
model = "o3"
[tui]
openai_base_url = "kept"
[mcp_servers.docs]
command = "docs-mcp"
[mcp_servers.docs.env]
openai_base_url = "https://proxy.example.test/v1"
TOML
  config=$home/.codex/config.toml
  for f in "$files"/*; do
    name=$(basename "$f")
    mkdir -p "$home/.codex"
    cp "$f" "$config"
    read -r status provider < <(doctor_says)
    [ "$status" != fail ] && [ "$status" != no-report ] || fail "$name: Codex does not load it to begin with"
    if in_home "$installer" -silent -gateway "$url" -api-key sk_vorl_tenant_files >"$scratch/out" 2>&1; then
      read -r after_status after_provider < <(doctor_says)
      [ "$after_status" != fail ] || fail "$name: Codex cannot load the installed file"
      [ "$after_provider" = vorl-gateway ] || fail "$name: the gateway is not in force ($after_provider)"
      uninstall
      cmp -s "$f" "$config" || fail "$name: the uninstall did not give the file back as it was"
      read -r back_status back_provider < <(doctor_says)
      [ "$back_status" != fail ] && [ "$back_provider" = "$provider" ] ||
        fail "$name: after the uninstall Codex uses $back_provider, not $provider"
    else
      grep -q "would no longer be valid TOML" "$scratch/out" || fail "$name: install failed: $(cat "$scratch/out")"
      cmp -s "$f" "$config" || fail "$name: a refused install changed the file"
    fi
  done
  ;;
enforce-bypasses | enforce-gives-back | enforce-without-a-key | unreadable-files | mobileconfig-holds | \
  verify-follows-codex | enforce-reaches-no-other-host | verify-other-hosts)
  # Codex's system files only in a private /etc: the whole scenario runs in
  # a mount namespace of its own, with an overlay over /etc whose changes
  # land in the scratch folder, and in a network namespace with loopback
  # alone, where a second stand-in plays every other server and a name
  # server of the test's own answers every name Codex asks for.
  [ "$(id -u)" -eq 0 ] || skip "-enforce and a private /etc need root"
  if [ "${IN_PRIVATE_ETC:-}" != 1 ]; then
    trap - EXIT
    rm -rf "$scratch"
    IN_PRIVATE_ETC=1 timeout 400 unshare -m -n bash "$0" "$@"
    exit
  fi
  mkdir -p "$scratch/etc/upper" "$scratch/etc/work"
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc/upper,workdir=$scratch/etc/work" /etc ||
    skip "cannot mount an overlay over /etc here"
  ip link set lo up
  # A file of its own in place of whatever /etc/resolv.conf is (often a link
  # out of /etc).
  rm -f /etc/resolv.conf
  printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >/etc/resolv.conf
  : >"$names"
  python3 "$name_server" "$names" &
  : >"$others"
  python3 "$gateway" "$port" "$requests" &
  python3 "$gateway" "$other_port" "$others" &
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$scratch"' EXIT
  for p in "$port" "$other_port" 53; do
    for _ in $(seq 100); do (: >/dev/tcp/127.0.0.1/"$p") 2>/dev/null && break; sleep 0.1; done
  done
  getent hosts name-server-ready.test >/dev/null || fail "the name server stand-in does not answer"
  : >"$names"
  key=sk_vorl_tenant_enforced
  # Runs as a user who is not root: their home, and Codex where they can
  # reach it (root's home is closed to them).
  as_user=()
  if [ "$scenario" = unreadable-files ]; then
    chmod 0755 "$scratch"
    chown -R 65534:65534 "$home"
    mkdir "$scratch/codex-cli"
    # Read-only, and taken away before the scratch folder goes: a removal
    # must never reach the installed CLI through it.
    mount --bind "$(dirname "$(dirname "$(dirname "$codex")")")" "$scratch/codex-cli"
    mount -o remount,bind,ro "$scratch/codex-cli"
    trap 'kill $(jobs -p) 2>/dev/null; umount "$scratch/codex-cli" && rm -rf "$scratch"' EXIT
    codex=$scratch/codex-cli/node_modules/.bin/codex
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  [ "$scenario" = enforce-without-a-key ] || install "$key"
  # One turn in a shell that sourced the startup file, with turn_env added
  # to the environment; what reached which server is left in the two logs.
  turn_env=()
  turn() {
    : >"$requests"
    : >"$others"
    in_home "${turn_env[@]}" "${as_user[@]}" bash -c '{ [ ! -f "$HOME/.bashrc" ] || . "$HOME/.bashrc"; } && cd "$HOME" && exec timeout 60 "$@" </dev/null' _ \
      "$codex" exec --skip-git-repo-check "$@" "say hi" >"$scratch/codex.out" 2>&1 ||
      fail "codex exec $* failed"
  }
  # The same turn through the app server, as an editor's client drives it.
  app_turn() {
    : >"$requests"
    : >"$others"
    in_home "${turn_env[@]}" "${as_user[@]}" bash -c '{ [ ! -f "$HOME/.bashrc" ] || . "$HOME/.bashrc"; } && cd "$HOME" && exec timeout 90 python3 "$@" </dev/null' _ \
      "$app_server_turn" "$codex" >"$scratch/codex.out" 2>&1 || fail "a turn through codex app-server failed"
  }
  # The names asked since the log was emptied, one a line: once a name of
  # the test's own has been logged after them, none of Codex's is still on
  # its way.
  names_asked() {
    getent hosts end-of-turns.test >/dev/null || fail "the name server stand-in stopped answering"
    for _ in $(seq 100); do grep -q '^end-of-turns\.test ' "$names" && break; sleep 0.1; done
    awk '$1 != "end-of-turns.test" { print $1 }' "$names" | sort -u
  }
  # -verify as this user with the Codex on PATH: its status, and the line
  # right after Codex's own OK.
  verify_after_codex() { # STATUS LINE
    mkdir -p "$scratch/on-path"
    ln -sf "$codex" "$scratch/on-path/codex"
    status=0
    in_home PATH="$scratch/on-path:/usr/bin:/bin" "$installer" -silent -verify >"$scratch/out" 2>&1 || status=$?
    [ "$status" = "$1" ] || fail "-verify said $status, not $1: $(cat "$scratch/out")"
    after=$(awk -v ok="OK: the Codex on PATH ($version) loads this configuration." \
      'said { print; exit } $0 == ok { said = 1 }' "$scratch/out")
    [ "$after" = "$2" ] || fail "-verify's line after Codex's OK is not '$2': $(cat "$scratch/out")"
  }
  reaches_no_other_host="OK: Codex's telemetry, plugins and update checks are off for every user: it reaches no host but its model provider's."
  # Only the gateway got the prompt, with the tenant key; the other server
  # got none (a local model server is still asked what models it has).
  at_gateway() {
    expect_only_key "$key"
    if grep -q '"method": "POST"\|"authorization": "' "$others"; then
      fail "codex exec $1 sent a request elsewhere: $(cat "$others")"
    fi
  }
  elsewhere() {
    grep -q '"method": "POST", "path": "/v1/responses"' "$others" ||
      fail "codex exec $1 did not reach the other server: $(cat "$others")"
    if grep -q '/v1/responses' "$requests"; then fail "codex exec $1 reached the gateway"; fi
  }
  enforce() { in_home "$installer" "$@" >"$scratch/out" 2>&1 || fail "$* failed: $(cat "$scratch/out")"; }
  requirements=/etc/codex/requirements.toml
  # A provider of the user's own, and a profile that picks it.
  other_provider() {
    cat >>"$home/.codex/config.toml" <<TOML

[model_providers.other]
name = "Other"
base_url = "$other_url"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
TOML
    printf 'model_provider = "other"\n' >"$home/.codex/other.config.toml"
  }
  # An admin's 0600 file that pins the company's own provider.
  admins_requirement() {
    mkdir -p /etc/codex
    cat >"$requirements" <<TOML
allowed_approval_policies = ["never", "on-request"]
check_for_update_on_startup = true
features.plugins = true
model_provider = "corp"

[model_providers.corp]
name = "Corp"
base_url = "$other_url"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
TOML
    chmod 0600 "$requirements"
  }
  # Every way around the gateway that a user has, each held to it.
  held_to_the_gateway() {
    turn -c model_provider=other
    at_gateway "-c model_provider=other"
    turn -c "model_providers.vorl-gateway.base_url=\"$other_url\""
    at_gateway "-c model_providers.vorl-gateway.base_url"
    turn_env=(CODEX_OSS_BASE_URL="$other_url")
    turn --oss --local-provider=ollama
    at_gateway "--oss"
    turn_env=()
  }
  case $scenario in
  enforce-without-a-key)
    # A user who has not installed their key, with a stored login and a key
    # in the environment: after -enforce Codex sends no key anywhere.
    echo sk-old-stored-key | in_home timeout 60 "$codex" login --with-api-key >/dev/null 2>&1 ||
      fail "codex login"
    other_provider
    enforce -enforce -gateway "$url"
    : >"$requests"
    : >"$others"
    for flags in "" "--profile other" "-c model_provider=other"; do
      # The stand-in answers even a request with no key.
      # shellcheck disable=SC2086
      in_home OPENAI_API_KEY=sk-environment-key bash -c 'cd "$HOME" && exec timeout 60 "$@" </dev/null' _ \
        "$codex" exec --skip-git-repo-check $flags "say hi" >"$scratch/codex.out" 2>&1 || true
      # What the key command says reaches the user: what to do.
      grep -qF "no tenant key in $home/.codex/vorl-gateway.key: run codex-gateway-installer" "$scratch/codex.out" ||
        fail "codex exec $flags did not say what to do: $(cat "$scratch/codex.out")"
    done
    if grep -q '"authorization": "' "$requests" "$others"; then
      fail "a key went out: $(cat "$requests" "$others")"
    fi
    if grep -q '"method": "POST"' "$others"; then fail "a request went elsewhere: $(cat "$others")"; fi
    ;;
  verify-follows-codex)
    # What Codex 0.177 reads in requirements.toml beside the provider: each
    # case stops Codex or takes it elsewhere, and -verify says FAIL, with
    # Codex's own verdict where it is on PATH.
    ln -s "$codex" "$scratch/codex-bin"
    mkdir -p "$scratch/on-path" /etc/codex
    ln -s "$codex" "$scratch/on-path/codex"
    defined="model_provider = \"vorl-gateway\"
model_providers.vorl-gateway.name = \"vorl gateway\"
model_providers.vorl-gateway.base_url = \"$url\"
model_providers.vorl-gateway.wire_api = \"responses\""
    check_case() { # NAME REQUIREMENT LINE [stops]: Codex itself refuses it
      printf '%s\n' "$2" >"$requirements"
      status=0
      in_home PATH="$scratch/on-path:/usr/bin:/bin" "$installer" -silent -verify >"$scratch/out" 2>&1 ||
        status=$?
      [ "$status" = 1 ] || fail "$1: -verify said $status: $(cat "$scratch/out")"
      grep -qxF -- "$3" "$scratch/out" || fail "$1: no line '$3': $(cat "$scratch/out")"
      if [ -n "${4:-}" ]; then
        grep -q "^FAIL: the Codex on PATH refuses this configuration (.*); Codex will not start.$" "$scratch/out" ||
          fail "$1: Codex's own verdict is not there: $(cat "$scratch/out")"
        # The premise: Codex itself does not start.
        if in_home bash -c 'cd "$HOME" && exec timeout 60 "$@" </dev/null' _ "$codex" exec \
          --skip-git-repo-check "say hi" >"$scratch/codex.out" 2>&1; then
          fail "$1: Codex started"
        fi
      fi
    }
    check_case "another provider allowed" 'allowed_model_providers = ["corp"]' \
      "FAIL: $requirements does not allow the gateway provider (allowed_model_providers = [\"corp\"]); Codex will not start." \
      stops
    check_case "none allowed" 'allowed_model_providers = []' \
      "FAIL: $requirements does not allow the gateway provider (allowed_model_providers = []); Codex will not start." \
      stops
    check_case "ours allowed, defined nowhere" 'allowed_model_providers = ["vorl-gateway"]' \
      "FAIL: $requirements allows the gateway provider but no requirement defines it; Codex will not start. Run -enforce as root." \
      stops
    check_case "enrolled in another gateway" "$defined
[gateway]
name = \"corp\"
base_url = \"$other_url\"" \
      "FAIL: $requirements enrolls this machine in another gateway ([gateway]); Codex will not use this one."
    # A machine's file that defines the gateway provider at another URL
    # takes every prompt there, whichever provider it selects.
    moved="[model_providers.vorl-gateway]
name = \"old\"
base_url = \"$other_url\""
    check_case "our provider defined elsewhere, not selected" "$moved" \
      "FAIL: $requirements sends the gateway provider's requests to $other_url; Codex will not use the gateway."
    turn
    elsewhere "with the requirement's definition elsewhere"
    rm "$requirements"
    printf '%s\n' "$moved" >/etc/codex/managed_config.toml
    status=0
    in_home "$installer" -silent -verify -gateway "$url" >"$scratch/out" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -qxF "FAIL: /etc/codex/managed_config.toml sends the gateway provider's requests to $other_url; Codex will not use the gateway." "$scratch/out" ||
      fail "-verify with managed_config.toml's definition elsewhere said $status: $(cat "$scratch/out")"
    turn
    elsewhere "with managed_config.toml's definition elsewhere"
    rm /etc/codex/managed_config.toml
    # -enforce over such a file is refused, the file byte for byte as it was.
    refused_enforce() { # WHAT TEXT ERROR
      printf '%s\n' "$2" >"$requirements"
      cp -p "$requirements" "$scratch/admins.toml"
      if in_home "$installer" -enforce -gateway "$url" >"$scratch/out" 2>&1; then fail "-enforce over $1"; fi
      grep -qxF "$3" "$scratch/out" || fail "-enforce's refusal: $(cat "$scratch/out")"
      cmp -s "$requirements" "$scratch/admins.toml" || fail "the refused -enforce changed the file"
    }
    refused_enforce "an allow-list" 'allowed_model_providers = ["corp"]' \
      'error: /etc/codex/requirements.toml allows only other model providers (allowed_model_providers): add "vorl-gateway" to that list, or remove it, first'
    refused_enforce "[gateway]" '[gateway]
name = "corp"' \
      'error: /etc/codex/requirements.toml enrolls this machine in another gateway ([gateway]): remove that table first'
    # A list that names the gateway provider, with -enforce's definition:
    # Codex starts and -verify says OK, Codex's verdict too.
    printf 'allowed_model_providers = ["vorl-gateway"]\n' >"$requirements"
    enforce -enforce -gateway "$url"
    status=0
    in_home PATH="$scratch/on-path:/usr/bin:/bin" "$installer" -silent -verify >"$scratch/out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "-verify after -enforce said $status: $(cat "$scratch/out")"
    grep -qxF "OK: the Codex on PATH ($version) loads this configuration." "$scratch/out" ||
      fail "no OK from Codex: $(cat "$scratch/out")"
    turn
    at_gateway "with the gateway allowed and required"
    ;;
  enforce-bypasses)
    other_provider
    turn -c model_provider=other
    elsewhere "-c model_provider=other, before -enforce"
    enforce -enforce -gateway "$url"
    turn --profile other
    at_gateway "--profile other"
    held_to_the_gateway
    ;;
  mobileconfig-holds)
    # What the profile forces on a Mac is the requirement Codex merges over
    # requirements.toml: here, its text given as that file.
    other_provider
    in_home "$installer" -mobileconfig - -gateway "$url" >"$scratch/profile.mobileconfig" ||
      fail "-mobileconfig failed"
    mkdir -p /etc/codex
    python3 -c '
import base64, plistlib, sys
profile = plistlib.load(open(sys.argv[1], "rb"))
forced = profile["PayloadContent"][0]["PayloadContent"]["com.openai.codex"]["Forced"][0]
sys.stdout.buffer.write(base64.b64decode(forced["mcx_preference_settings"]["requirements_toml_base64"], validate=True))
' "$scratch/profile.mobileconfig" >"$requirements" || fail "the profile does not read"
    turn --profile other
    at_gateway "--profile other"
    held_to_the_gateway
    # The same lines as -enforce's, so the same verdict.
    verify_after_codex 0 "$reaches_no_other_host"
    ;;
  enforce-gives-back)
    admins_requirement
    cp -p "$requirements" "$scratch/admins.toml"
    turn
    elsewhere "with the admin's requirement"
    enforce -enforce -gateway "$url"
    # The admin's own update check and plugins switch would clash with the
    # block's: set aside while it is there.
    for line in "check_for_update_on_startup = true" "features.plugins = true"; do
      grep -qxF "# vorlhub Codex gateway disabled: $line" "$requirements" ||
        fail "-enforce did not set aside the admin's $line: $(cat "$requirements")"
    done
    turn
    at_gateway "with the gateway required"
    enforce -uninstall -enforce
    cmp -s "$requirements" "$scratch/admins.toml" || fail "-uninstall -enforce did not give the admin's file back"
    # Readable by every user since -enforce, and left so.
    [ "$(stat -c %a "$requirements")" = 644 ] || fail "the admin's file is not readable by every user"
    turn
    elsewhere "after -uninstall -enforce"
    ;;
  enforce-reaches-no-other-host)
    # Codex's telemetry, plugins and update checks ask for hosts of their
    # own whatever the provider: after -enforce no turn asks for any name,
    # not even where the user's config.toml turns them all back on.
    config=$home/.codex/config.toml
    cp "$config" "$scratch/installed.toml"
    cat "$scratch/installed.toml" - >"$scratch/back-on.toml" <<'TOML'
check_for_update_on_startup = true

[features]
plugins = true
statsig_gates = true

[otel]
exporter = { otlp-http = { endpoint = "https://otel-logs.example.test/v1/logs", protocol = "binary" } }
metrics_exporter = { otlp-http = { endpoint = "https://otel-metrics.example.test/v1/metrics", protocol = "binary" } }
trace_exporter = { otlp-http = { endpoint = "https://otel-traces.example.test/v1/traces", protocol = "binary" } }
TOML
    # Before: the stand-in sees every name, and the user's settings are in
    # force.
    : >"$names"
    turn
    at_gateway "codex exec before -enforce"
    app_turn
    at_gateway "codex app-server before -enforce"
    asked=$(names_asked)
    for name in ab.chatgpt.com api.github.com github.com chatgpt.com; do
      grep -qxF "$name" <<<"$asked" || fail "before -enforce no turn asked for $name: ${asked//$'\n'/ }"
    done
    cp "$scratch/back-on.toml" "$config"
    : >"$names"
    turn
    asked=$(names_asked)
    for name in otel-logs.example.test otel-metrics.example.test otel-traces.example.test; do
      grep -qxF "$name" <<<"$asked" || fail "the user's own exporters are not in force: ${asked//$'\n'/ }"
    done
    enforce -enforce -gateway "$url"
    for user_config in installed back-on; do
      cp "$scratch/$user_config.toml" "$config"
      : >"$names"
      turn
      at_gateway "codex exec after -enforce ($user_config config.toml)"
      app_turn
      at_gateway "codex app-server after -enforce ($user_config config.toml)"
      asked=$(names_asked)
      [ -z "$asked" ] || fail "after -enforce ($user_config config.toml) Codex asked for: ${asked//$'\n'/ }"
    done
    ;;
  verify-other-hosts)
    # -verify with the Codex on PATH says what else Codex reaches, by the
    # requirement in force.
    verify_after_codex 0 "Note: Codex also reaches ab.chatgpt.com (telemetry), github.com, api.github.com and chatgpt.com (plugins, updates); -enforce turns that off for every user of this machine."
    enforce -enforce -gateway "$url"
    cp "$requirements" "$scratch/enforced.toml"
    verify_after_codex 0 "$reaches_no_other_host"
    # The block of an earlier -enforce held the provider alone.
    grep -v '^check_for_update_on_startup = \|^features\.\|^otel\.' "$scratch/enforced.toml" >"$requirements"
    verify_after_codex 1 "FAIL: Codex still sends telemetry and fetches plugins and updates from hosts other than the gateway; run -enforce again."
    enforce -enforce -gateway "$url"
    cmp -s "$requirements" "$scratch/enforced.toml" || fail "-enforce over the earlier block: $(cat "$requirements")"
    verify_after_codex 0 "$reaches_no_other_host"
    ;;
  unreadable-files)
    # A file Codex must read and this user cannot: Codex refuses to start,
    # and -verify as that user says so.
    refused() {
      # As nobody, whose login shell is no shell: Codex needs no startup file.
      if in_home "${as_user[@]}" bash -c 'cd "$HOME" && exec timeout 60 "$@" </dev/null' _ \
        "$codex" exec --skip-git-repo-check "say hi" >"$scratch/codex.out" 2>&1; then
        fail "codex started with $1 unreadable"
      fi
      grep -qi 'permission denied' "$scratch/codex.out" || fail "codex did not say why it stopped ($1)"
      status=0
      in_home "${as_user[@]}" "$installer" -silent -verify >"$scratch/out" 2>&1 || status=$?
      [ "$status" = 1 ] || fail "-verify said $status with $1 unreadable: $(cat "$scratch/out")"
      grep -qxF "FAIL: $1 cannot be read by this user (permission denied); Codex will not start." \
        "$scratch/out" || fail "-verify did not name $1: $(cat "$scratch/out")"
      rm -rf /etc/codex "$scratch/out"
    }
    mkdir -p /etc/codex
    printf 'allowed_approval_policies = ["on-request"]\n' >"$requirements"
    chmod 0600 "$requirements"
    refused "$requirements"
    mkdir -p /etc/codex
    printf 'model = "o3"\n' >/etc/codex/managed_config.toml
    chmod 0600 /etc/codex/managed_config.toml
    refused /etc/codex/managed_config.toml
    mkdir -p /etc/codex
    printf 'allowed_approval_policies = ["on-request"]\n' >"$requirements"
    chmod 0700 /etc/codex
    refused "$requirements"
    chmod 0000 "$home/.codex/config.toml"
    refused "$home/.codex/config.toml"
    chmod 0600 "$home/.codex/config.toml"

    # -enforce over an admin's 0600 file leaves it readable by every user:
    # this user's Codex then reaches the gateway with the tenant key.
    admins_requirement
    chmod 0700 /etc/codex
    enforce -enforce -gateway "$url"
    grep -qxF "Made $requirements readable by every user: Codex runs as each user and does not start without it" \
      "$scratch/out" || fail "-enforce did not say it opened the file: $(cat "$scratch/out")"
    turn
    at_gateway "as a user who is not root, after -enforce"
    ;;
  esac
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
echo "PASSED: $scenario"
