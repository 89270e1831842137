#!/usr/bin/env bash
# Builds the optimised binary in build/release, installed under /usr, and the
# Debian package of the hub; prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh package
cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset release
rm -rf build/release/package
(cd build/release && cpack --config CPackConfig.cmake -B package >&2)
deb=$(find build/release/package -maxdepth 1 -name 'vantorel-hub_*.deb' -print -quit)
[[ -n $deb ]] || { echo "package: cpack made no .deb" >&2; exit 1; }
echo "$PWD/$deb"
