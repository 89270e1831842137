#!/usr/bin/env bash
# Installs what is missing (the test tools too: GoogleTest, wrk, the libFuzzer
# runtime), builds the debug tree with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake --preset dev
cmake --build --preset dev
ctest --preset dev --parallel "$(nproc)"
