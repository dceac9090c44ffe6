#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that a desktop finds the
# program there: both programs, the desktop entry (valid, when
# desktop-file-validate is present), the icons, the manual page and the notes the
# About dialog links to. Usage: check_install.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
expect() {
  if [ ! -s "$prefix/$1" ]; then
    echo "missing after install: $1" >&2
    fail=1
  fi
}
expect bin/quenza-smooth
expect share/man/man1/quenza-smooth.1
if [ -f "$build/app/quenza-demo" ]; then
  expect bin/quenza-demo
  expect share/applications/quenza-demo.desktop
  expect share/quenza-demo/method.html
  for size in 16 22 24 32 48 64 128 256; do
    expect "share/icons/hicolor/${size}x${size}/apps/quenza-demo.png"
  done
  entry="$prefix/share/applications/quenza-demo.desktop"
  grep -q '^Exec=quenza-demo %F$' "$entry" || { echo "the entry does not start quenza-demo with files" >&2; fail=1; }
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail=1
  else
    echo "desktop-file-validate not found: the entry's syntax was not checked"
  fi
fi
# The installed tool runs from the prefix.
"$prefix/bin/quenza-smooth" --version >/dev/null || fail=1
exit $fail
