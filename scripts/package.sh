#!/usr/bin/env bash
# Builds the Debian packages of the hub from its source package (debian/) with
# dpkg-buildpackage: vantorel-hub, its binary stripped, and
# vantorel-hub-dbgsym, the debug information that its failure reports read.
# Prints the dbgsym package's path, then the package's path on the last line.
#   scripts/package.sh          for this machine
#   scripts/package.sh arm64    cross-built for arm64 boards with Debian's
#                               cross toolchain (dpkg-buildpackage -a arm64)
# dpkg-buildpackage writes the packages into the parent of the tree it builds:
# it builds a copy of this tree in build/package/<architecture>/, so that
# they land there, inside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
case ${1:-} in
  "") arch=$native; scripts/setup.sh package ;;
  arm64) arch=arm64; scripts/setup.sh package arm64 ;;
  *) echo "package: unknown architecture '$1' (known: arm64)" >&2; exit 2 ;;
esac
host=()
[[ $arch == "$native" ]] || host=(--host-arch "$arch")

version=$(dpkg-parsechangelog -S Version)
out=build/package/$arch
tree=$out/vantorel-hub-$version
rm -rf "$out"
mkdir -p "$tree"
# The tree as it is now, without what builds leave in it.
tar -cf - --exclude-vcs --exclude=./build --exclude=./run --exclude='./obj-*' . | tar -xf - -C "$tree"
# The source package of the same tree beside them (vantorel-hub_<version>.dsc
# and .tar.xz), made before the build leaves anything in it.
(cd "$out" && dpkg-source --build "vantorel-hub-$version") >&2
(cd "$tree" && dpkg-buildpackage -us -uc -b ${host[@]+"${host[@]}"}) >&2

deb=$out/vantorel-hub_${version}_$arch.deb
dbgsym=$out/vantorel-hub-dbgsym_${version}_$arch.deb
[[ -f $deb ]] || { echo "package: dpkg-buildpackage made no $deb" >&2; exit 1; }
[[ -f $dbgsym ]] || { echo "package: dpkg-buildpackage made no $dbgsym" >&2; exit 1; }
echo "$PWD/$dbgsym"
echo "$PWD/$deb"
