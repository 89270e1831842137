#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the hub need.
# Arguments ask for more: `package` for packaging it, `systemd` for testing
# the package under systemd in a container, `arm64` for building it for arm64
# boards and running that build here under emulation.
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
  libsystemd-dev
  wrk
)
for extra in "$@"; do
  case $extra in
    # What building and testing the Debian package need (dpkg-shlibdeps and
    # file, which CPack runs to find the binaries it hands to it;
    # systemd-analyze, curl, the package's adduser).
    package) packages+=(dpkg-dev file systemd curl adduser) ;;
    # What packaging/test-systemd.sh needs to make a Debian 12 root and boot
    # systemd in it as a container.
    systemd) packages+=(systemd-container debootstrap) ;;
    # Debian's cross toolchain, the arm64 builds of the libraries beside the
    # host's (multiarch), and qemu to run arm64 programs on this machine.
    arm64)
      packages+=(crossbuild-essential-arm64 qemu-user-static
                 libyaml-dev:arm64 libfmt-dev:arm64 libgtest-dev:arm64
                 libboost1.81-dev:arm64 libboost-stacktrace1.81-dev:arm64
                 libsqlite3-dev:arm64 libsystemd-dev:arm64)
      ;;
    *) echo "setup: unknown argument '$extra' (known: package, systemd, arm64)" >&2; exit 2 ;;
  esac
done

# A name without ":arch" means this machine's architecture (or "all"): with
# multiarch, the name alone may also match another architecture's package.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} want="($native|all)"
  [[ $1 == *:* ]] && want=${1#*:}
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -qE "^$want ii"
}
missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# Packages of another architecture need it known to dpkg, and then package
# lists that include it.
if [[ " ${missing[*]} " == *:arm64\ * ]] &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
  "${sudo[@]}" apt-get update
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; fetch them only when needed.
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
