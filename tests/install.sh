# cmake --install puts the programs, the completion scripts and the manual
# pages where shells and man look for them, and what it installs is usable.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/vesk bin/vesk-server share/bash-completion/completions/vesk share/zsh/vendor-completions/_vesk \
         share/fish/vendor_completions.d/vesk.fish share/man/man1/vesk.1 share/man/man1/vesk-server.1; do
  [ -s "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/vesk" ] || fail "vesk is not executable"

# The bash script registers a completion for vesk when sourced.
bash -c "source '$prefix/share/bash-completion/completions/vesk' && complete -p vesk" >/dev/null ||
  fail "bash completion does not register"
# A check whose tool is missing is reported as skipped at the end (exit 77),
# never as passed; scripts/setup installs them all.
unchecked=()
if command -v zsh >/dev/null; then zsh -n "$prefix/share/zsh/vendor-completions/_vesk" || fail "zsh script"
else unchecked+=("zsh script (no zsh)"); fi
if command -v fish >/dev/null; then fish -n "$prefix/share/fish/vendor_completions.d/vesk.fish" || fail "fish script"
else unchecked+=("fish script (no fish)"); fi

# The manual page has a section for every command, and roff accepts it.
man1="$prefix/share/man/man1/vesk.1"
for cmd in "completion bash" "contact list" "identity create" "invitation answer" "longpoll" "send" \
           "sendFile" "server add" "server-invitation create" "server list known" "wipe"; do
  grep -qF ".SS vesk ${cmd//-/\\-}" "$man1" || fail "no manual section for vesk $cmd"
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$man1" 2>&1 "$prefix/share/man/man1/vesk-server.1")
  [ -z "$warnings" ] || fail "roff warnings: $warnings"
else unchecked+=("manual pages (no groff)"); fi
if [ ${#unchecked[@]} -gt 0 ]; then
  echo "SKIP: not checked: ${unchecked[*]}" >&2
  exit 77
fi
echo "install ok"
