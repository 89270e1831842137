#!/usr/bin/env bash
# Installs the arm64 cross toolchain and libraries if missing, cross-builds
# every test for arm64 with warnings as errors, and runs them here under qemu,
# the hub they start included.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test arm64
cmake --preset arm64
cmake --build --preset arm64
ctest --preset arm64 --parallel "$(nproc)"
