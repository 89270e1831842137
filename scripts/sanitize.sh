#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the server, router and middleware tests
# under ThreadSanitizer. A finding fails the test it happens in, also when it
# happens in a hub process that a test starts.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel "$(nproc)"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan --parallel "$(nproc)"
