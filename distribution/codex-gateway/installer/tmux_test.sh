#!/usr/bin/env bash
# Types into the installer in a real terminal multiplexer, as a person would,
# and reads the screen: the prompts show, the typed key never does, and the
# shell echoes again afterwards.
set -euo pipefail
installer=$1
scratch=$(mktemp -d)
session="installer-test-$$"
trap 'tmux -L "$session" kill-server 2>/dev/null || true; rm -rf "$scratch" 2>/dev/null || true' EXIT
mkdir "$scratch/home"

fail() {
  echo "FAIL: $*" >&2
  echo "--- screen ---" >&2
  tmux -L "$session" capture-pane -p -t "$session" >&2 || true
  exit 1
}

screen() { tmux -L "$session" capture-pane -p -t "$session"; }

# Waits until the screen shows the text (a fixed string).
wait_for() {
  for _ in $(seq 200); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.05
  done
  fail "the screen never showed: $1"
}

tmux -L "$session" -f /dev/null new-session -d -s "$session" -x 160 -y 40 \
  env -i HOME="$scratch/home" PATH=/usr/bin:/bin TERM=xterm PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile
wait_for '$'
tmux -L "$session" send-keys -t "$session" "VORL_INSTALLER_CLI=1 '$installer'" Enter
wait_for 'OpenAI base URL ['
tmux -L "$session" send-keys -t "$session" 'https://gw.example.test' Enter
wait_for 'Tenant key (sk_vorl_* with messages scope):'
sleep 0.2
tmux -L "$session" send-keys -t "$session" 'sk_vorl_tmux_secret_42' Enter
wait_for 'Installed (Preview).'
wait_for 'Gateway host needs OPENAI_API_KEY for upstream.'

screen | grep -qF 'sk_vorl_tmux_secret_42' && fail "the typed key is on the screen"
screen | grep -qF 'vorlhub — Codex gateway installer (Preview)' || fail "no banner"
grep -qF "export OPENAI_API_KEY='sk_vorl_tmux_secret_42'" "$scratch/home/.profile" ||
  fail "the key was not installed"

tmux -L "$session" send-keys -t "$session" 'echo echo-is-back' Enter
wait_for 'echo echo-is-back'
echo "tmux: prompts shown, key hidden, echo back"
