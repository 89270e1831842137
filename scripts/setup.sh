#!/usr/bin/env bash
# Installs the Debian 12 packages that building and running the hub need.
# Arguments ask for more: `test` for its tests and fuzz targets, `package` for
# packaging it, `systemd` for testing the package under systemd in a
# container, `arm64` for building it for arm64 boards and running that build
# here under emulation.
# Does nothing when every package is already installed. apt-get's own output
# goes to a log file that is shown only when it fails.
set -euo pipefail

packages=(
  g++
  cmake
  ninja-build
  pkg-config
  libyaml-dev
  libfmt-dev
  libboost1.81-dev
  libboost-stacktrace1.81-dev
  libsqlite3-dev
  libsystemd-dev
)
tests=false
arm64=false
for extra in "$@"; do
  case $extra in
    # GoogleTest, wrk for the load tests, the libFuzzer runtime, and ip
    # (iproute2) for the network namespaces of the vanished-peer test.
    test) tests=true; packages+=(googletest libgtest-dev wrk libclang-rt-14-dev iproute2) ;;
    # What building and testing the Debian package need: dpkg-buildpackage
    # (dpkg-dev), build-essential (which it requires of every build), and
    # debhelper, lintian, and for packaging/test-package.sh systemd-analyze,
    # curl, ss (iproute2) and the package's adduser. binutils (objcopy,
    # readelf) comes with g++.
    package) packages+=(dpkg-dev build-essential debhelper lintian systemd curl iproute2 adduser) ;;
    # What packaging/test-systemd.sh needs to make a Debian 12 root and boot
    # systemd in it as a container, and git to build the previous release
    # from the history for the upgrade from it.
    systemd) packages+=(systemd-container debootstrap git) ;;
    # Debian's cross toolchain, the arm64 builds of the libraries beside the
    # host's (multiarch), pkg-config's arm64 wrapper (aarch64-linux-gnu-pkg-config,
    # which a cross build of the source package uses), and qemu to run arm64
    # programs on this machine.
    arm64)
      arm64=true
      packages+=(crossbuild-essential-arm64 qemu-user-static pkg-config:arm64
                 libyaml-dev:arm64 libfmt-dev:arm64
                 libboost1.81-dev:arm64 libboost-stacktrace1.81-dev:arm64
                 libsqlite3-dev:arm64 libsystemd-dev:arm64)
      ;;
    *) echo "setup: unknown argument '$extra' (known: test, package, systemd, arm64)" >&2; exit 2 ;;
  esac
done
if $tests && $arm64; then
  packages+=(libgtest-dev:arm64)
fi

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

log=$(mktemp /tmp/vantorel-setup.XXXXXX)
# gave_up WHAT: shows the end of apt-get's output and ends the run.
gave_up() {
  tail -n 30 "$log" >&2
  echo "setup: $1 failed; apt-get's whole output is in $log" >&2
  exit 1
}

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  # A minimal Debian has no sudo: there, run this as root.
  command -v sudo >/dev/null ||
    { echo "setup: missing ${missing[*]}; run as root to install them (there is no sudo)" >&2; exit 1; }
  sudo=(sudo)
fi

# Another apt-get or dpkg run (unattended-upgrades, a second setup) may hold
# the package system's locks for minutes: wait for it, up to lock_wait
# seconds, instead of failing at once. apt-get waits for dpkg's lock itself
# when told a timeout; Debian 12's apt-get update does not apply it to the
# lock of the package lists, so update() retries while that lock is held.
lock_wait=900
apt_get() {
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"
}
update() {
  local errors waited=0 status
  errors=$(mktemp)
  while :; do
    status=0
    apt_get update >>"$log" 2>"$errors" || status=$?
    cat "$errors" >>"$log"
    if [[ $status -eq 0 ]] || ! grep -q 'Could not get lock' "$errors" ||
       [[ $waited -ge $lock_wait ]]; then
      break
    fi
    echo "setup: waiting for another apt-get to release the package lists" >&2
    sleep 5
    waited=$((waited + 5))
  done
  rm -f "$errors"
  return "$status"
}

# Packages of another architecture need it known to dpkg, and then package
# lists that include it.
if [[ " ${missing[*]} " == *:arm64\ * ]] &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
  update || gave_up "fetching the package lists"
fi

echo "setup: installing ${missing[*]}" >&2
# A fresh machine may have no package lists yet; fetch them only when needed.
if ! apt_get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  echo "setup: fetching the package lists first" >&2
  update || gave_up "fetching the package lists"
  apt_get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || gave_up "installing"
fi
rm -f "$log"
echo "setup: installed ${#missing[@]} packages" >&2
