#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or, given package
# names, those. Idempotent: when everything is present it prints nothing and
# touches nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libpng-dev libjpeg-dev libtiff-dev libwebp-dev # the codecs of the common formats
  libfftw3-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev
  xvfb xauth
  qt6-qpa-plugins qt6-wayland fonts-dejavu-core
  python3-dev python3-numpy pybind11-dev python3-pytest python3-distributed
  desktop-file-utils
  python3-opencv # the Python tests read and write image files with it
  python3-venv python3-pip python3-setuptools python3-wheel # pip install . into a virtual environment
)

if (($#)); then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
