#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that a desktop finds the
# program there: both programs, the desktop entry (valid, when
# desktop-file-validate is present), the icons, the manual page and the notes the
# About dialog links to; and that the installed tool opens the installed codec
# plugin for the rarer formats. Usage: check_install.sh BUILD_DIR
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

# OpenCV's codecs for the rarer formats come in a plugin beside the libraries;
# the installed tool must load that one (not the build tree's) for a Radiance
# HDR file. A 2 × 2 file of flat RGBE pixels.
plugin=$(find "$prefix" -name quenza_opencv_codecs.so | head -n 1)
if [ -z "$plugin" ]; then
  echo "missing after install: quenza_opencv_codecs.so" >&2
  fail=1
else
  work=$(mktemp -d)
  trap 'rm -rf "$prefix" "$work"' EXIT
  printf '#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n' >"$work/in.hdr"
  printf '\200\100\040\201\100\100\100\200\040\200\100\201\200\200\200\200' >>"$work/in.hdr"
  if ! LD_DEBUG=files "$prefix/bin/quenza-smooth" "$work/in.hdr" "$work/out.png" 2>"$work/log" ||
     ! grep -q "file=$prefix/.*quenza_opencv_codecs.so " "$work/log"; then
    echo "the installed quenza-smooth did not read a Radiance HDR file through the installed plugin" >&2
    grep -v "^ *[0-9]*:" "$work/log" >&2 || true
    fail=1
  fi
fi
exit $fail
