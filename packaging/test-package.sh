#!/usr/bin/env bash
# Builds the Debian package and takes it through its life on this machine:
# install, the files, user, configuration and state directory it makes, the
# hub started from the installed files as its system user (directly: no
# systemd needed), a reinstall over the state, remove and purge. Stops at the
# first failed check and always removes what it installed. Needs root;
# refuses to run where the package, its user, its configuration or its state
# directory already exist, so that it never touches a real installation.
#   packaging/test-package.sh          the package for this machine
#   packaging/test-package.sh arm64    the arm64 package, its hub run under qemu
#                                      (after `scripts/setup.sh package arm64`)
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch=${1:-$native}
# What readelf calls the machine, and the emulator that runs its binaries on
# a machine of another architecture.
case $arch in
  amd64) machine="Advanced Micro Devices X86-64"; emulator=qemu-x86_64-static ;;
  arm64) machine="AArch64"; emulator=qemu-aarch64-static ;;
  *) echo "test-package: unknown architecture '$arch' (known: amd64, arm64)" >&2; exit 2 ;;
esac
launcher=()
cross=()
if [[ $arch != "$native" ]]; then
  launcher=("$emulator")
  cross=("$arch")
fi

package=vantorel-hub
dbgsym_package=vantorel-hub-dbgsym
user=vantorel-hub
state=/var/lib/vantorel-hub
config_dir=/etc/vantorel-hub
config=$config_dir/config.yaml
unit=/lib/systemd/system/vantorel-hub.service
binary=/usr/bin/vantorel-hub
example=/usr/share/vantorel-hub/config.example.yaml
docs=/usr/share/doc/vantorel-hub
manual=/usr/share/man/man8/vantorel-hub.8.gz
# The link by which the unit is enabled for the next boot.
wants=/etc/systemd/system/multi-user.target.wants/vantorel-hub.service

passed=0
hub=""
work=""
installed_by_us=false

say() { printf 'test-package: %s\n' "$*"; }

finish() {
  local status=$?
  trap - EXIT
  set +e
  if [[ -n $hub ]] && kill -0 "$hub" 2>/dev/null; then
    kill -KILL "$hub" 2>/dev/null
    wait "$hub" 2>/dev/null
  fi
  if $installed_by_us; then
    if dpkg-query -W -f='${Status}' "$dbgsym_package" 2>/dev/null | grep -qv 'not-installed'; then
      dpkg -P "$dbgsym_package" >/dev/null 2>&1 || say "cleanup: dpkg -P $dbgsym_package failed"
    fi
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
      dpkg -P "$package" >/dev/null 2>&1 || say "cleanup: dpkg -P $package failed"
    fi
    # Whatever a failed purge left behind was made by this run.
    getent passwd "$user" >/dev/null && userdel "$user"
    if dpkg-statoverride --list "$config" >/dev/null; then
      dpkg-statoverride --remove "$config" >/dev/null 2>&1
    fi
    getent group "$user" >/dev/null && groupdel "$user"
    rm -rf "$state" "$config_dir"
    rm -f "$wants"
  fi
  [[ -n $work ]] && rm -rf "$work"
  if [[ $status -eq 0 ]]; then
    echo "package: $passed passed, 0 failed"
  else
    echo "package: $passed passed, 1 failed"
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

source packaging/checks.sh

[[ $(id -u) -eq 0 ]] || fail "must run as root (it installs a package)"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
  fail "$package is already installed here; remove it first (dpkg -P $package)"
fi
getent passwd "$user" >/dev/null && fail "the user $user exists already; delete it first"
[[ -e $state ]] && fail "$state exists already; move it away first"
[[ -e $config_dir ]] && fail "$config_dir exists already; move it away first"
[[ -L $wants ]] && fail "$wants exists already; remove it first"

work=$(mktemp -d)

field() { dpkg-deb -f "$deb" "$1"; }

say "building the $arch package"
deb=$(scripts/package.sh ${cross[@]+"${cross[@]}"} | tail -n 1) || fail "scripts/package.sh"
check "scripts/package.sh made $deb" test -f "$deb"
check "the file is named for $arch" test "$(basename "$deb")" = "${package}_$(field Version)_$arch.deb"
dbgsym=$(dirname "$deb")/${dbgsym_package}_$(field Version)_$arch.deb
check "scripts/package.sh made $dbgsym beside it" test -f "$dbgsym"

# Debian's own checker: no error and no warning; informational tags show.
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup.sh package installs it)"
say "lintian $(basename "$deb") $(basename "$dbgsym")"
check "lintian reports no error and no warning" \
  lintian --display-info --fail-on error,warning "$deb" "$dbgsym"
dsc=$(dirname "$deb")/${package}_$(field Version).dsc
check "scripts/package.sh made the source package $(basename "$dsc") beside it" test -f "$dsc"
say "lintian $(basename "$dsc")"
check "lintian reports no error and no warning on the source package" \
  lintian --display-info --fail-on error,warning "$dsc"

project_version=$(sed -nE 's/^project\(vantorel_hub VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
check "package name is $package" test "$(field Package)" = "$package"
check "version $(field Version) is the project's ($project_version)" \
  test "$(field Version)" = "$project_version"
check "architecture $(field Architecture) is $arch" test "$(field Architecture)" = "$arch"
depends=$(field Depends)
say "Depends: $depends"
# The names alone, one a line: "libc6 (>= 2.34), adduser" gives libc6, adduser.
sed -E 's/ \([^)]*\)//g; s/, /\n/g' <<<"$depends" >"$work/depends"
for library in libsqlite3-0 libyaml-0-2 libfmt9 libsystemd0 libstdc++6 libc6 adduser; do
  check "depends on $library" grep -qxF "$library" "$work/depends"
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for path in .$binary .$unit .$example .$config .$docs/README.md .$docs/operations.md .$docs/copyright .$docs/changelog.gz .$manual; do
  check "package holds $path" grep -qxF "$path" "$work/contents"
done
check "$config is the package's one conffile" test "$(dpkg-deb -I "$deb" conffiles)" = "$config"
check "the packaged $config is the example" \
  cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$config") config.example.yaml
check "the dbgsym package depends on exactly this version" \
  test "$(dpkg-deb -f "$dbgsym" Depends)" = "$package (= $(field Version))"

say "installing"
installed_by_us=true
dpkg -i "$deb" "$dbgsym" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log"; fail "dpkg -i"; }
check "dpkg reports $package installed" \
  test "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed"
check "dpkg reports $dbgsym_package installed" \
  test "$(dpkg-query -W -f='${Status}' "$dbgsym_package")" = "install ok installed"
check "$binary is executable" test -x "$binary"
readelf -SW "$binary" >"$work/sections"
check "$binary is stripped (no .symtab, no .debug_info)" \
  test -z "$(grep -E ' \.(symtab|debug_info) ' "$work/sections")"
build_id=$(readelf -n "$binary" | sed -nE 's/^ *Build ID: ([0-9a-f]+)$/\1/p')
debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
check "$debug_file, named by the build ID of $binary, is in place" test -n "$build_id" -a -f "$debug_file"
check "$docs/copyright is in place" test -f "$docs/copyright"
check "$docs/changelog.gz names version $(field Version)" \
  grep -q "^$package ($(field Version)) " <(gzip -dc "$docs/changelog.gz")
check "$manual is in place" test -f "$manual"
check "$binary is built for $machine" \
  grep -qE "Machine: +$machine\$" <(readelf -h "$binary")
check "$unit is in place" test -f "$unit"
check "$example is in place" test -f "$example"
check "$docs/README.md is in place" test -f "$docs/README.md"

if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify accepts the unit" \
    systemd-analyze verify "$unit"
else
  fail "systemd-analyze is missing (scripts/setup.sh package installs it)"
fi
# Also here, where systemd does not run: a system image built in a chroot
# starts the hub at its first boot.
check "the unit is enabled for the next boot ($wants)" test "$(readlink "$wants")" = "$unit"

passwd_line=$(getent passwd "$user" || true)
check "user $user exists" test -n "$passwd_line"
uid=$(cut -d: -f3 <<<"$passwd_line")
check "user $user is a system user (uid $uid)" test "$uid" -lt 1000
check "user $user has no login shell" test "$(cut -d: -f7 <<<"$passwd_line")" = /usr/sbin/nologin
check "group $user exists" test -n "$(getent group "$user")"
check "$state is owned by $user, mode 750" \
  test "$(stat -c '%U:%G %a' "$state")" = "$user:$user 750"
check "$config is the example" cmp -s "$config" "$example"
check "$config is root:$user, mode 640 (it will hold the API key)" \
  test "$(stat -c '%U:%G %a' "$config")" = "root:$user 640"
check "a statoverride keeps it so for later versions of the conffile" \
  test "$(dpkg-statoverride --list "$config")" = "root $user 640 $config"
check "the packaged configuration has an empty api_key" grep -qx 'api_key: ""' "$config"
check "$state/config.yaml, in the hub's working directory, links to $config" \
  test "$(readlink "$state/config.yaml")" = "$config"

# A port nothing listens on, written into the installed configuration.
port=""
for candidate in $(shuf -i 20000-59999 -n 20); do
  if [[ -z $(ss -Hltn "sport = :$candidate") ]]; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "found no free port"
sed -i "s/^port: .*/port: $port/" "$config"
check "$config now sets port $port" grep -qx "port: $port" "$config"

say "starting the hub as $user in $state${launcher[*]:+, under ${launcher[*]}}"
(cd "$state" && exec setpriv --reuid="$user" --regid="$user" --init-groups -- ${launcher[@]+"${launcher[@]}"} "$binary") \
  >"$work/hub.out" 2>"$work/hub.err" &
hub=$!

status=""
for _ in $(seq 50); do
  status=$(curl -s -o "$work/health" -w '%{http_code}' --max-time 2 \
    "http://127.0.0.1:$port/health" || true)
  [[ $status == 200 ]] && break
  kill -0 "$hub" 2>/dev/null || break
  sleep 0.2
done
if [[ $status != 200 ]]; then
  cat "$work/hub.err"
  fail "GET /health answered '$status'"
fi
check "GET /health answers 200" test "$status" = 200
check "GET /health says {\"status\":\"ok\"}" test "$(cat "$work/health")" = '{"status":"ok"}'
check "the hub runs as $user" test "$(stat -c %U "/proc/$hub")" = "$user"
api_status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
  -H 'X-API-Key: anything' "http://127.0.0.1:$port/api/v1/cameras" || true)
check "the packaged configuration refuses API requests (401)" test "$api_status" = 401
check "the database $state/vantorel.db was made, owned by $user" \
  test "$(stat -c %U "$state/vantorel.db" 2>/dev/null)" = "$user"
check "the database is open in write-ahead-log mode (-wal present)" test -e "$state/vantorel.db-wal"

say "stopping the hub with SIGTERM"
kill -TERM "$hub"
for _ in $(seq 100); do
  kill -0 "$hub" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$hub" 2>/dev/null && fail "the hub still runs 10 s after SIGTERM"
exit_status=0
wait "$hub" || exit_status=$?
hub=""
check "the hub exited with status 0 (got $exit_status)" test "$exit_status" -eq 0
check "the process log has the shutdown" grep -q 'Shutting down server\.\.\.' "$work/hub.err"
check "the request log has the /health request" grep -q '"GET .*/health HTTP/1.1"' "$work/hub.out"
check "no vantorel.db-wal is left" test ! -e "$state/vantorel.db-wal"
check "no vantorel.db-shm is left" test ! -e "$state/vantorel.db-shm"

# A failure report of the stripped binary names files and lines, read from
# the debug file of vantorel-hub-dbgsym through the build ID. The handler
# is made to fail by packaging/handler-fault.cpp, preloaded: allocations from
# the router's routingPath() throw std::bad_alloc. The API mount copies a
# request's path through it (a path of 16 bytes or more is allocated), before
# the API key guard.
say "making a request handler of the installed hub fail"
read -r fault_from fault_size < <(readelf -sW "$debug_file" 2>/dev/null |
  awk '$4 == "FUNC" && $8 ~ /^_ZN8vantorel6router11routingPath/ { print $2, $3; exit }')
[[ -n ${fault_from:-} ]] || fail "$debug_file has no symbol for routingPath()"
fault_to=$(printf '%x' $((16#$fault_from + fault_size)))
compiler=g++
[[ $arch == arm64 && $native != arm64 ]] && compiler=aarch64-linux-gnu-g++
mkdir "$work/probe"
chmod o+x "$work" "$work/probe"
"$compiler" -shared -fPIC -O1 -g -o "$work/probe/handler-fault.so" packaging/handler-fault.cpp ||
  fail "$compiler could not build packaging/handler-fault.cpp"
(cd "$state" && exec setpriv --reuid="$user" --regid="$user" --init-groups -- \
  env LD_PRELOAD="$work/probe/handler-fault.so" HANDLER_FAULT_FROM="$fault_from" HANDLER_FAULT_TO="$fault_to" \
  ${launcher[@]+"${launcher[@]}"} "$binary") >"$work/fault.out" 2>"$work/fault.err" &
hub=$!
for _ in $(seq 50); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/health") == 200 ]] && break
  kill -0 "$hub" 2>/dev/null || break
  sleep 0.2
done
fault_status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
  "http://127.0.0.1:$port/api/v1/a/path/of/more/than/sixteen/bytes" || true)
kill -TERM "$hub" 2>/dev/null
wait "$hub" || true
hub=""
sed -n '/panic:/,/router\.cpp/p' "$work/fault.err" | head -n 40
check "the failing request was answered 500 (got $fault_status)" test "$fault_status" = 500
check "the failure report names std::bad_alloc" grep -q 'panic: std::bad_alloc' "$work/fault.err"
check "the failure report gives the router's source file and line" \
  grep -qE '/internal/router/router\.cpp:[0-9]+$' "$work/fault.err"

say "disabling the unit, then installing the same package again (the upgrade path)"
systemctl disable vantorel-hub.service >"$work/disable.log" 2>&1 || { cat "$work/disable.log"; fail "systemctl disable"; }
check "systemctl disable removed $wants" test ! -L "$wants"
dpkg -i "$deb" >"$work/dpkg-upgrade.log" 2>&1 || { cat "$work/dpkg-upgrade.log"; fail "dpkg -i again"; }
check "the unit stays disabled on upgrade" test ! -L "$wants"
systemctl enable vantorel-hub.service >"$work/enable.log" 2>&1 || { cat "$work/enable.log"; fail "systemctl enable"; }
check "systemctl enable made $wants again" test -L "$wants"
check "$config is kept on upgrade" grep -qx "port: $port" "$config"
check "with its owner and mode" test "$(stat -c '%U:%G %a' "$config")" = "root:$user 640"
check "and the link to it" test "$(readlink "$state/config.yaml")" = "$config"
check "the database is kept on upgrade" test -f "$state/vantorel.db"

say "removing"
dpkg -r "$dbgsym_package" >"$work/dpkg-remove-dbgsym.log" 2>&1 ||
  { cat "$work/dpkg-remove-dbgsym.log"; fail "dpkg -r $dbgsym_package"; }
check "$debug_file is gone" test ! -e "$debug_file"
dpkg -r "$package" >"$work/dpkg-remove.log" 2>&1 || { cat "$work/dpkg-remove.log"; fail "dpkg -r"; }
check "dpkg reports $package removed, configuration kept" \
  test "$(dpkg-query -W -f='${Status}' "$package")" = "deinstall ok config-files"
for path in "$binary" "$unit" "$example" "$docs" "$manual"; do
  check "$path is gone" test ! -e "$path"
done
check "user $user is kept after remove" test -n "$(getent passwd "$user")"
check "$config is kept after remove" grep -qx "port: $port" "$config"
check "the link to it is kept after remove" test "$(readlink "$state/config.yaml")" = "$config"
check "the database is kept after remove" test -f "$state/vantorel.db"

say "purging"
dpkg -P "$package" >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg -P"; }
check "dpkg no longer knows $package" \
  test -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -v 'not-installed')"
check "$state is gone after purge" test ! -e "$state"
check "$config_dir is gone after purge" test ! -e "$config_dir"
check "no statoverride is left for $config" test -z "$(dpkg-statoverride --list "$config")"
check "user $user is gone after purge" test -z "$(getent passwd "$user")"
check "group $user is gone after purge" test -z "$(getent group "$user")"
check "$wants is gone after purge" test ! -L "$wants"
