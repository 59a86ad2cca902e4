#!/usr/bin/env bash
# The exports as real shells see them: for bash, zsh, dash and fish users on
# a table of homes, every way of starting the user's shell that reads a user
# file has the key and the URL after an install, and no way of starting any
# of the four shells has the key after an uninstall.
#   shells_test.sh INSTALLER
set -euo pipefail
installer=$1
for shell in bash zsh dash fish; do
  command -v "$shell" >/dev/null || { echo "SKIPPED: no $shell"; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

key="sk_vorl_it's\\a\\"
url="https://gw.example.test/it's\\x/v1"

# The start modes of each shell that read a user's file.
modes() {
  case $1 in
  bash) printf '%s\n' "-i -c" "-l -c" "-i -l -c" ;;
  zsh | fish) printf '%s\n' "-c" "-i -c" "-l -c" "-i -l -c" ;;
  dash) printf '%s\n' "-l -c" ;;
  esac
}

# What a shell started one way sees: KEY[...] URL[...].
sees() {
  local shell=$1 mode=$2
  shift 2
  # shellcheck disable=SC2086 # the mode is several words on purpose
  env -i HOME="$home" PATH=/usr/bin:/bin TERM=dumb "$@" timeout 20 "$shell" $mode \
    'printf "KEY[%s] URL[%s]\n" "$OPENAI_API_KEY" "$OPENAI_BASE_URL"' </dev/null 2>/dev/null |
    grep -o 'KEY\[.*\] URL\[.*\]' | tail -n 1 || true
}

run() {
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@" >"$scratch/out" 2>&1 ||
    { fail "$context: installer failed: $(cat "$scratch/out")"; return 1; }
}

# user shell, home kind
cases=(
  "bash bare" "bash skel" "bash zshrc" "bash bash_profile" "bash profile_link" "bash backslash"
  "zsh bare" "zsh skel" "zsh zdotdir"
  "dash bare" "dash skel" "dash profile_link"
  "fish bare" "fish skel" "fish xdg"
)
for c in "${cases[@]}"; do
  read -r user kind <<<"$c"
  context="$user user, $kind home"
  home=$scratch/${user}-${kind}
  mkdir -p "$home"
  extra=(SHELL="$(command -v "$user")")
  case $kind in
  skel) cp -a /etc/skel/. "$home/" ;;
  zshrc) : >"$home/.zshrc" ;;
  bash_profile) printf 'export EDITOR=vi\n' >"$home/.bash_profile" ;;
  # The usual dotfile set-up: one file under two names.
  profile_link) printf 'export EDITOR=vi\n' >"$home/.profile" && ln -s .profile "$home/.bash_profile" ;;
  # A last line whose backslash would carry the block's marker into it.
  backslash) printf '\\' >"$home/.bash_profile" && : >"$home/.bashrc" ;;
  zdotdir) mkdir -p "$home/.config/zsh" && extra+=(ZDOTDIR="$home/.config/zsh") ;;
  xdg) extra+=(XDG_CONFIG_HOME="$home/xdg") ;;
  esac
  had_bash_profile=$([ -e "$home/.bash_profile" ] && echo yes || echo no)
  had=$(ls -A "$home")

  run "${extra[@]}" "$installer" -silent -api-key "$key" -gateway "$url" || continue
  # A second name of a file must not undo the block on a reinstall.
  if [ "$kind" = profile_link ]; then
    run "${extra[@]}" "$installer" -silent -api-key "$key" -gateway "$url" || continue
  fi
  while read -r mode; do
    got=$(sees "$user" "$mode" "${extra[@]}")
    [ "$got" = "KEY[$key] URL[$url]" ] || fail "$context: $user $mode sees '$got'"
  done < <(modes "$user")
  if [ "$had_bash_profile" = no ] && [ -e "$home/.bash_profile" ]; then
    fail "$context: a .bash_profile was made"
  fi
  for f in "$home/.profile" "$home/.zshenv" "$home/.config/zsh/.zshenv"; do
    if [ -e "$f" ] && ! grep -qx "$(basename "$f")" <<<"$had"; then
      mode=$(stat -c %a "$f")
      [ "$mode" = 600 ] || fail "$context: $f has mode $mode"
    fi
  done
  if [ "$kind" = profile_link ]; then
    [ -L "$home/.bash_profile" ] || fail "$context: .bash_profile is no longer a link"
    blocks=$(grep -cx '# vorlhub Codex gateway' "$home/.profile" || true)
    [ "$blocks" = 1 ] || fail "$context: .profile holds $blocks blocks"
  fi
  fish_file=$(find "$home" -name vorl-codex-gateway.fish)
  if [ -n "$fish_file" ]; then
    fish -n "$fish_file" || fail "$context: fish's parser refuses $fish_file"
  fi

  run "${extra[@]}" "$installer" -silent -uninstall || continue
  # Back with a line end after its backslash, the one change.
  if [ "$kind" = backslash ] && ! printf '\\\n' | cmp -s - "$home/.bash_profile"; then
    fail "$context: .bash_profile came back as $(od -An -c "$home/.bash_profile")"
  fi
  for shell in bash zsh dash fish; do
    while read -r mode; do
      got=$(sees "$shell" "$mode" "${extra[@]}")
      case $got in *sk_vorl*) fail "$context: after the uninstall $shell $mode sees '$got'" ;; esac
    done < <(modes "$shell")
  done
done

# A bash user installs, then makes a .zshrc and installs a new key: no shell
# keeps the old one. A user's line in a file that only loses our block stays.
home=$scratch/rotation
context="rotation"
mkdir -p "$home"
printf 'alias ll="ls -l"\n' >"$home/.profile"
run SHELL=/bin/bash "$installer" -silent -api-key sk_vorl_old_key -gateway "$url"
: >"$home/.zshrc"
run SHELL=/bin/bash "$installer" -silent -api-key sk_vorl_new_key -gateway "$url"
for shell in bash zsh dash; do
  while read -r mode; do
    got=$(sees "$shell" "$mode" SHELL=/bin/bash)
    case $got in *sk_vorl_old_key*) fail "rotation: $shell $mode still sees the old key" ;; esac
  done < <(modes "$shell")
done
[ "$(sees zsh "-c" SHELL=/bin/bash)" = "KEY[sk_vorl_new_key] URL[$url]" ] ||
  fail "rotation: zsh does not see the new key"
run SHELL=/usr/bin/fish "$installer" -silent -api-key sk_vorl_fish_key -gateway "$url"
head -n 1 "$home/.profile" | grep -qx 'alias ll="ls -l"' || fail "rotation: the user's line in .profile changed"
if grep -qs "sk_vorl_new_key" "$home/.zshrc" "$home/.zshenv" "$home/.bashrc"; then
  fail "rotation: a file the fish install does not write kept the old block"
fi

# Stock .bashrc files of the distributions: the bash that ssh starts for a
# command, and a script that sources .bashrc, both shells that are not
# interactive, see the key; an uninstall gives the file back byte for byte.
stock=$scratch/stock
mkdir -p "$stock"
cp /etc/skel/.bashrc "$stock/debian" 2>/dev/null || printf 'case $- in\n    *i*) ;;\n      *) return;;\nesac\n' >"$stock/debian"
cat >"$stock/fedora" <<'SH'
# .bashrc

# Source global definitions
if [ -f /etc/bashrc ]; then
    . /etc/bashrc
fi

# User specific environment
if ! [[ "$PATH" =~ "$HOME/.local/bin:$HOME/bin:" ]]; then
    PATH="$HOME/.local/bin:$HOME/bin:$PATH"
fi
export PATH

# User specific aliases and functions
if [ -d ~/.bashrc.d ]; then
    for rc in ~/.bashrc.d/*; do
        if [ -f "$rc" ]; then
            . "$rc"
        fi
    done
fi
unset rc
SH
cat >"$stock/arch" <<'SH'
#
# ~/.bashrc
#

# If not running interactively, don't do anything
[[ $- != *i* ]] && return

alias ls='ls --color=auto'
alias grep='grep --color=auto'
PS1='[\u@\h \W]\$ '
SH
for distribution in debian fedora arch; do
  home=$scratch/stock-$distribution
  context="$distribution's .bashrc"
  mkdir -p "$home"
  cp "$stock/$distribution" "$home/.bashrc"
  run SHELL=/bin/bash "$installer" -silent -api-key "$key" -gateway "$url" || continue
  # What the bash that ssh starts for a command reads first: .bashrc.
  got=$(env -i HOME="$home" PATH=/usr/bin:/bin bash -c '. "$HOME/.bashrc"; printf "KEY[%s]" "$OPENAI_API_KEY"' \
    </dev/null 2>/dev/null || true)
  [ "$got" = "KEY[$key]" ] || fail "$context: bash -c sees '$got'"
  run SHELL=/bin/bash "$installer" -silent -uninstall || continue
  cmp -s "$stock/$distribution" "$home/.bashrc" || fail "$context: the uninstall did not give it back"
done

# Six installs with new keys, then an uninstall: every startup file comes
# back byte for byte, the user's own exports given back.
home=$scratch/six-installs
context="six installs"
mkdir -p "$home"
cp "$stock/debian" "$home/.bashrc"
printf '# ~/.profile\nexport OPENAI_BASE_URL=https://mine.example.test/v1\nPATH=$HOME/bin:$PATH\n' >"$home/.profile"
printf 'setopt autocd\nexport OPENAI_API_KEY=sk-users-own-key\n' >"$home/.zshrc"
before=$(cd "$home" && for f in .bashrc .profile .zshrc; do printf '== %s\n' "$f"; cat "$f"; done)
for n in 1 2 3 4 5 6; do
  run SHELL=/bin/bash "$installer" -silent -api-key "sk_vorl_key_$n" -gateway "$url" || break
done
[ "$(sees zsh "-c" SHELL=/bin/bash)" = "KEY[sk_vorl_key_6] URL[$url]" ] || fail "$context: zsh does not see the last key"
run SHELL=/bin/bash "$installer" -silent -uninstall
after=$(cd "$home" && for f in .bashrc .profile .zshrc; do printf '== %s\n' "$f"; cat "$f"; done)
[ "$before" = "$after" ] || fail "$context: the files did not come back: $(diff <(echo "$before") <(echo "$after"))"
[ ! -s "$home/.zshenv" ] || fail "$context: .zshenv, made by the install, is not empty"

[ "$failures" -eq 0 ] || exit 1
echo "PASSED: every start mode of every shell"
