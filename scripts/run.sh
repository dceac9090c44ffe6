#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the desktop program
# quenza-demo. Arguments go to the program (it defines none of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
quenza-demo is a desktop program and needs a graphical display, but neither
DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session, or try it on
a virtual display:  xvfb-run -a ./build/app/quenza-demo
The command-line tool works without a display:  ./build/cli/quenza-smooth --help
MSG
  exit 1
fi
exec ./build/app/quenza-demo "$@"
