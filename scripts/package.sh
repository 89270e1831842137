#!/usr/bin/env bash
# Builds the optimised binary, installed under /usr, and the Debian packages of
# the hub: vantorel-hub, its binary stripped, and vantorel-hub-dbgsym, the
# debug information that its failure reports read. Prints the dbgsym
# package's path, then the package's path on the last line.
#   scripts/package.sh          for this machine, from build/release
#   scripts/package.sh arm64    cross-built for arm64 boards, from build/arm64-release
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-} in
  "") preset=release; scripts/setup.sh package ;;
  arm64) preset=arm64-release; scripts/setup.sh package arm64 ;;
  *) echo "package: unknown architecture '$1' (known: arm64)" >&2; exit 2 ;;
esac
cmake --preset "$preset" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset "$preset"
tree=build/$preset
rm -rf "$tree/package"
(cd "$tree" && cpack --config CPackConfig.cmake -B package >&2)
deb=$(find "$tree/package" -maxdepth 1 -name 'vantorel-hub_*.deb' -print -quit)
[[ -n $deb ]] || { echo "package: cpack made no .deb" >&2; exit 1; }
dbgsym=$(find "$tree/package" -maxdepth 1 -name 'vantorel-hub-dbgsym_*.deb' -print -quit)
[[ -n $dbgsym ]] || { echo "package: cpack made no vantorel-hub-dbgsym .deb" >&2; exit 1; }
echo "$PWD/$dbgsym"
echo "$PWD/$deb"
