#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the hub need
# (with the argument `package`, packaging it too).
# Does nothing when every package is already installed.
set -euo pipefail

packages=(
  g++
  cmake
  ninja-build
  pkg-config
  libyaml-dev
  libfmt-dev
  googletest
  libgtest-dev
  libclang-rt-14-dev
  libboost1.81-dev
  libboost-stacktrace1.81-dev
  libsqlite3-dev
  wrk
)
# `scripts/setup.sh package`: also what building and testing the Debian
# package need (dpkg-shlibdeps, systemd-analyze, curl, the package's adduser).
if [[ ${1:-} == package ]]; then
  packages+=(dpkg-dev systemd curl adduser)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; fetch them only when needed.
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
