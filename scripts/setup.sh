#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: packages already present are skipped.
# Usage: scripts/setup.sh [--browser]
#   --browser  also install chromium, used only by the test that opens the SRAM map in a browser,
#              where the distribution offers it (the test skips itself without it).
set -euo pipefail

# libonnx-dev and libprotobuf-dev read ONNX models; libonnx-testdata holds the ONNX project's node tests.
# ccache keeps compiled objects between builds, so a cleaned build directory or a branch switched
# back is rebuilt from the cache.
PACKAGES=(g++ cmake ninja-build ccache libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libonnx-dev libprotobuf-dev libonnx-testdata)

if [ "${1:-}" = "--browser" ]; then
  if apt-cache show chromium >/dev/null 2>&1; then
    PACKAGES+=(chromium)
  else
    echo "setup: no chromium package here; the browser check of the SRAM map will be skipped"
  fi
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another install running on the machine holds the package lock: wait for it rather than fail.
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
