#!/usr/bin/env bash
# Takes docs/screenshot.png: quenza-demo with a sample photo and two finished
# results, and docs/screenshot-pan.png: a photo of 2048 × 2048 zoomed in and
# dragged away from its middle, and docs/screenshot-compare.png: the live preview
# beside the input across the compare divider; on a virtual X display. Builds
# into build/ (or $1).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
./scripts/build.sh "$build_dir"
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "./$build_dir/tests/ui/quenza_ui_screenshot" samples/coffee.png docs/screenshot.png
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "./$build_dir/tests/ui/quenza_ui_screenshot" --pan samples/astronaut.png docs/screenshot-pan.png
xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb \
  "./$build_dir/tests/ui/quenza_ui_screenshot" --compare samples/coffee.png docs/screenshot-compare.png
echo "Wrote docs/screenshot.png, docs/screenshot-pan.png and docs/screenshot-compare.png"
