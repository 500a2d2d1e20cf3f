#!/usr/bin/env bash
# Installs what is missing, builds marlby and uploads the bundled sample program to the
# simulated linker, with progress and verification.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target marlby sample_image >/dev/null
exec build/native/cli/marlby --sim build/native/samples/stripes.gba "$@"
