#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the native and the sanitizer
# builds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in native sanitize; do
  echo "=== ${preset} build"
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "=== ${preset} tests"
  ctest --preset "${preset}" -j "${jobs}"
done
