#!/usr/bin/env bash
# Takes the Debian package through its life under a real systemd: a Debian 12
# container booted with systemd-nspawn on a network of its own (loopback
# only), the package installed there with apt-get, and the service checked
# against systemd's own view of it (systemctl show, journalctl, /proc/PID/
# status): ready when `systemctl start` returns, the hardening in force, a
# clean stop, the watchdog restarting a hub stopped with SIGSTOP, the
# descriptor limit, a hub ended by SIGHUP started again, a broken
# config.yaml given up on and started again once fixed and reset, an upgrade
# that keeps configuration, database and the enabled state, remove, purge,
# an upgrade from the previous release, which kept config.yaml in the state
# directory, and the priorities of the hub's lines in the journal.
#
# The container's root is a bare Debian 12 made once by debootstrap and kept
# in $VANTOREL_SYSTEMD_ROOT (default /var/tmp/vantorel-systemd-root), with
# the package's dependencies installed into it: the container has no network
# to fetch them, and a root that holds them makes every later run offline
# and fast. Each boot runs on a throwaway overlay of the kept root
# (--volatile=overlay), so a run leaves it as it found it.
#
# Needs root and what `scripts/setup.sh package systemd` installs. Works on a
# machine's own root and inside a chroot (such as a bare CI root): there it
# gives nspawn what a chroot lacks, a mount namespace whose / is a mount
# point and the cgroup hierarchies of the machine. Where systemd cannot be
# booted it says why and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${VANTOREL_SYSTEMD_ROOT:-/var/tmp/vantorel-systemd-root}
suite=bookworm
machine=vantorel-test-$$
unit=vantorel-hub.service
user=vantorel-hub
state=/var/lib/vantorel-hub
config_dir=/etc/vantorel-hub
config=$config_dir/config.yaml
wants=/etc/systemd/system/multi-user.target.wants/$unit
port=8080
# Inside the container: where the host's work directory (the packages) is.
inbox=/run/vantorel-test

passed=0
work=""
top=""
nspawn_pid=""
leader=""
started=$SECONDS

say() { printf 'test-systemd: %s\n' "$*"; }
elapsed() { echo "$((SECONDS - started)) s"; }

finish() {
  local status=$?
  trap - EXIT
  set +e
  if [[ $status -ne 0 && -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
    say "the service's journal, last lines:"
    ct journalctl --no-pager -o short-monotonic -u "$unit" -n 20 | sed 's/^/  | /'
  fi
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to power off; SIGKILL to its
    # init ends every process in the container's PID namespace.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      say "cleanup: the container did not power off in 10 s; killing it"
      [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [[ $status -ne 0 && -n $work && -s $work/boot.log ]]; then
    say "the container's console, last lines:"
    tail -n 20 "$work/boot.log" | sed 's/^/  | /'
  fi
  [[ -n $top ]] && rmdir "$top" 2>/dev/null
  [[ -n $work ]] && rm -rf "$work"
  say "took $(elapsed)"
  if [[ $status -eq 0 ]]; then
    echo "systemd: $passed passed, 0 failed"
  else
    echo "systemd: $passed passed, 1 failed"
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

source packaging/checks.sh

# "cannot boot systemd here" is a failure too, never a pass: CI must see it.
cannot_boot() {
  say "FAILED: cannot boot systemd here: $*"
  exit 1
}

[[ $(id -u) -eq 0 ]] || fail "must run as root (it boots a container)"
scripts/setup.sh package systemd

# A chroot's / is no mount point, and nspawn needs one; what it gets in its
# place is made in a mount namespace of its own (see nspawn below).
chrooted=false
mountpoint -q / || chrooted=true
if $chrooted; then
  [[ -r /proc/1/mountinfo ]] || cannot_boot "in a chroot without the machine's /proc (mount it there)"
  # A mount made in a chroot on a shared mount would propagate to the
  # machine outside and stay there. In the machine's own mount namespace
  # every shared mount of the machine counts (which of them holds the chroot
  # is not to be seen from inside); in a namespace of its own, as unshare -m
  # makes with every mount private, only those of that namespace.
  mounts=/proc/self/mountinfo
  [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]] && mounts=/proc/1/mountinfo
  if grep -q ' shared:' "$mounts"; then
    cannot_boot "this chroot lies on a shared mount: run it in a mount namespace of its own (unshare -m)"
  fi
  grep -qE '^[^ ]+ /sys/fs/cgroup(/[^ ]*)? cgroup2? ' /proc/1/mounts ||
    cannot_boot "the machine has no cgroup hierarchy under /sys/fs/cgroup, which systemd needs"
elif ! grep -qE '^[^ ]+ /sys/fs/cgroup(/[^ ]*)? cgroup2? ' /proc/self/mounts; then
  cannot_boot "no cgroup hierarchy is mounted under /sys/fs/cgroup, which systemd needs"
fi

# How to run systemd-nspawn: as it is, or, in a chroot, in a mount namespace
# of its own, in which the whole tree is bound onto a directory (a mount
# point, then) that it is chrooted into, with the machine's cgroup
# hierarchies mounted in the tree's /sys/fs/cgroup as they are outside.
# Everything mounted there goes when the namespace's last process ends.
# Each step execs the next: the PID of the command is nspawn's own.
nspawn=(systemd-nspawn)
if $chrooted; then
  nspawn=(unshare --mount --propagation unchanged -- /bin/bash -c '
    set -e
    top=$1
    shift
    mount --rbind / "$top"
    mount --make-rprivate "$top"
    if ! mountpoint -q "$top/sys/fs/cgroup"; then
      while read -r source target type options _; do
        case $target in /sys/fs/cgroup | /sys/fs/cgroup/*) ;; *) continue ;; esac
        mkdir -p "$top$target"
        mount -t "$type" -o "$options" "$source" "$top$target"
      done </proc/1/mounts
    fi
    exec chroot "$top" systemd-nspawn "$@"' nspawn-in-chroot)
fi

work=$(mktemp -d /tmp/vantorel-systemd.XXXXXX)
chmod 0755 "$work"
if $chrooted; then
  top=$(mktemp -d /tmp/vantorel-nspawn-top.XXXXXX)
  nspawn+=("$top")
fi

# One run at a time uses (and may add to) the kept root.
exec 9>"$root.lock"
flock -n 9 || fail "another run uses $root (lock $root.lock)"

say "building the package"
deb=$(scripts/package.sh | tail -n 1) || fail "scripts/package.sh"
check "scripts/package.sh made $(basename "$deb")" test -f "$deb"
version=$(dpkg-deb -f "$deb" Version)
deb_name=$(basename "$deb")
cp "$deb" "$work/current.deb"
deb=$work/current.deb
# Two later versions of the same package, for the upgrades.
for n in 1 2; do
  rm -rf "$work/repack"
  dpkg-deb -R "$deb" "$work/repack"
  sed -i "s/^Version: .*/Version: $version+upgrade$n/" "$work/repack/DEBIAN/control"
  dpkg-deb -b "$work/repack" "$work/upgrade$n.deb" >/dev/null
done
rm -rf "$work/repack"

# The previous release, made by CPack at the commit below: its postinst kept
# config.yaml in the state directory, and an upgrade from it moves that file
# to /etc. Built from the history once and kept in build/previous-release/.
previous_commit=2e3ae95f7117a06800cd100d6271eb7b16c46011
previous_version=0.1.0
previous_deb=build/previous-release/vantorel-hub_${previous_version}_$(dpkg --print-architecture).deb
if [[ ! -f $previous_deb ]]; then
  say "building $previous_version from the history (once; kept in build/previous-release/)"
  git cat-file -e "$previous_commit^{commit}" 2>/dev/null ||
    fail "this clone lacks $previous_commit, the commit of $previous_version (a shallow clone?)"
  rm -rf build/previous-release
  mkdir -p build/previous-release/tree
  git archive "$previous_commit" | tar -x -C build/previous-release/tree
  made=$(build/previous-release/tree/scripts/package.sh 2>"$work/previous-build.log" | tail -n 1) ||
    { tail -n 20 "$work/previous-build.log"; fail "building $previous_version"; }
  cp "$made" "$previous_deb"
fi
check "$(basename "$previous_deb") is at hand" test "$(dpkg-deb -f "$previous_deb" Version)" = "$previous_version"
cp "$previous_deb" "$work/previous.deb"

if [[ ! -x $root/usr/lib/systemd/systemd ]]; then
  say "making the container's root in $root with debootstrap (once; kept for later runs)"
  made=$SECONDS
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [[ -n $mirror ]] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [[ -n $mirror ]] || mirror=http://deb.debian.org/debian
  rm -rf "$root.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,curl "$suite" "$root.tmp" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
  # No login prompt on the console, which is this script's log.
  ln -sf /dev/null "$root.tmp/etc/systemd/system/console-getty.service"
  mv "$root.tmp" "$root"
  say "made the root in $((SECONDS - made)) s"
fi

# The package's dependencies, installed into the kept root where missing
# (all of them the first time; a new one when the package gains it).
missing=()
for name in $(dpkg-deb -f "$deb" Depends | sed -E 's/ \([^)]*\)//g; s/,/ /g'); do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -q '^ii' ||
    missing+=("$name")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing ${missing[*]} into $root"
  "${nspawn[@]}" -q -D "$root" --register=no --keep-unit -E DEBIAN_FRONTEND=noninteractive -- \
    /bin/sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' sh "${missing[@]}" \
    >"$work/dependencies.log" 2>&1 || { tail -n 20 "$work/dependencies.log"; fail "installing the dependencies into $root"; }
fi

say "booting systemd in the container $machine"
booted=$SECONDS
# The container's init gets the descriptor limits that systemd as a machine's
# init has by default (soft 1024, hard 524288) rather than this shell's, whose
# hard limit may be lower than the unit's LimitNOFILE; without the privilege
# to raise a hard limit nspawn keeps this shell's.
"${nspawn[@]}" -q -b -D "$root" -M "$machine" --register=no --keep-unit --private-network \
  --volatile=overlay --console=read-only --bind-ro="$work:$inbox" --rlimit=RLIMIT_NOFILE=1024:524288 \
  >"$work/boot.log" 2>&1 </dev/null &
nspawn_pid=$!

# The container's init: the child of nspawn that runs systemd.
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  for stat in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ <"$stat"; } 2>/dev/null || continue
    if [[ $ppid == "$nspawn_pid" && $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]]; then
      leader=$pid
      break
    fi
  done
  [[ -n $leader ]] && break
  sleep 0.1
done
if [[ -z $leader ]]; then
  kill -0 "$nspawn_pid" 2>/dev/null || cannot_boot "systemd-nspawn ended: $(tail -n 3 "$work/boot.log" | tr '\n' ' ')"
  cannot_boot "no systemd started in the container within 30 s"
fi

# A command inside the container: its namespaces, its root (given apart:
# booted from a chroot, the root of the container's mount namespace is not
# the container's root), a plain environment; bounded in time so that a hang
# fails the run.
ct() {
  timeout 120 nsenter --target "$leader" --all --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= "$@"
}
show() { ct systemctl show -P "$1" "$unit"; }
health() { ct curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/health" || true; }
api() { ct curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "X-API-Key: $1" "http://127.0.0.1:$port/api/v1/" || true; }
journal() { ct journalctl --no-pager -o cat "$@"; }
# The process log's lines begin with the date and time: a pattern for them.
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
# wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
is() { [[ $(show "$1") == "$2" ]]; }

# systemctl talks to the manager over this socket; it comes early in the boot.
wait_for 30 ct test -S /run/systemd/private ||
  cannot_boot "the container's systemd made no control socket within 30 s"
system_state=$(timeout 90 nsenter --target "$leader" --all --root --wd -- systemctl is-system-running --wait || true)
[[ $system_state == running || $system_state == degraded ]] ||
  cannot_boot "the container's systemd is '$system_state', not running"
check "systemd runs in the container ($system_state, after $((SECONDS - booted)) s)" true
if [[ $system_state == degraded ]]; then
  say "failed units in the container: $(ct systemctl --failed --plain --no-legend | tr '\n' ' ')"
fi

say "installing $deb_name with apt-get"
ct apt-get install -y -q "$inbox/current.deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "apt-get install ./$deb_name"; }
check "active once the installation returns" test "$(ct systemctl is-active "$unit")" = active
check "GET /health answers 200 at once" test "$(health)" = 200
check "enabled" test "$(ct systemctl is-enabled "$unit")" = enabled
check "Type=notify, with a 10 s watchdog" test "$(show Type) $(show WatchdogUSec)" = "notify 10s"
check "the unit documents man:vantorel-hub(8)" grep -qF 'man:vantorel-hub(8)' <<<"$(show Documentation)"
check "the status line says where it serves" test "$(show StatusText)" = "Serving HTTP on port $port"

# With Type=simple, start returns before the listener is bound, and a
# connection right after it is refused.
for round in 1 2 3; do
  ct systemctl reset-failed "$unit"
  ct systemctl stop "$unit"
  ct systemctl start "$unit"
  check "GET /health answers as soon as systemctl start returns ($round)" test "$(health)" = 200
done

say "the hardening in force"
pid=$(show MainPID)
ct cat "/proc/$pid/status" >"$work/status"
uid=$(ct id -u "$user")
gid=$(ct id -g "$user")
field() { sed -nE "s/^$1:\t(.*)$/\1/p" "$work/status" | tr '\t' ' '; }
check "runs as $user (uid $uid: real, effective, saved, file system)" test "$(field Uid)" = "$uid $uid $uid $uid"
check "with the group $user (gid $gid)" test "$(field Gid)" = "$gid $gid $gid $gid"
check "NoNewPrivs is set" test "$(field NoNewPrivs)" = 1
check "a seccomp filter is in force (Seccomp: 2)" test "$(field Seccomp)" = 2
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
  check "no capabilities: $set is empty" test "$(field "$set")" = 0000000000000000
done

say "systemctl stop"
invocation=$(show InvocationID)
ct systemctl stop "$unit"
check "inactive after stop" test "$(ct systemctl is-active "$unit" || true)" = inactive
check "the hub exited with status 0" test "$(show ExecMainCode)/$(show ExecMainStatus)" = "1/0"
check "systemd's result is success" is Result success
shut_down() { journal "_SYSTEMD_INVOCATION_ID=$invocation" | grep -qE "^${stamp}Shutting down server\.\.\.\$"; }
check "the journal has the shutdown line" wait_for 5 shut_down

say "the watchdog: SIGSTOP to a running hub"
ct systemctl start "$unit"
stopped_pid=$(show MainPID)
restarts=$(show NRestarts)
ct systemctl kill --kill-who=main --signal=SIGSTOP "$unit"
stopped_at=$SECONDS
answering_again() { [[ $(show MainPID) != "$stopped_pid" && $(health) == 200 ]]; }
check "restarted and answering again, within 40 s" wait_for 40 answering_again
say "the hub answered again $((SECONDS - stopped_at)) s after SIGSTOP"
check "the restart is counted (NRestarts $restarts -> $(show NRestarts))" test "$(show NRestarts)" -gt "$restarts"
journal -u "$unit" >"$work/journal"
check "the journal has systemd's watchdog time-out" grep -q 'Watchdog timeout' "$work/journal"
grep -E 'Watchdog timeout|with signal|Main process exited|Failed with result' "$work/journal" | sed 's/^/  | /'

say "the descriptor limit"
# open_files PID: the soft and the hard limit of open files of PID.
open_files() {
  ct cat "/proc/$1/limits" | sed -nE 's/^Max open files +([0-9]+) +([0-9]+) +files *$/\1 \2/p'
}
read -r _ ceiling < <(open_files 1) || true
# systemd gives a service no more than the hard limit it has itself.
wanted=65536
if [[ ${ceiling:-0} -lt $wanted ]]; then
  say "the container's systemd may allow no more than ${ceiling:-unknown} open files (this machine's hard limit): that is the hub's limit here"
  wanted=${ceiling:-$wanted}
fi
read -r soft hard < <(open_files "$(show MainPID)") || true
check "the running hub may open $wanted files (soft limit ${soft:-unknown})" test "${soft:-}" = "$wanted"
check "and no more may be allowed it (hard limit ${hard:-unknown})" test "${hard:-}" = "$wanted"

say "SIGHUP to a running hub"
# Restarts count towards the start limit: begin this one afresh.
ct systemctl reset-failed "$unit"
hung_up_pid=$(show MainPID)
restarts=$(show NRestarts)
# The container's minimal Debian has no kill program: the shell's own.
ct /bin/sh -c 'kill -HUP "$1"' sh "$hung_up_pid"
answering_after_hang_up() { [[ $(show MainPID) != "$hung_up_pid" && $(show MainPID) != 0 && $(health) == 200 ]]; }
check "started again with a new PID that answers, within 20 s" wait_for 20 answering_after_hang_up
check "the restart is counted (NRestarts $restarts -> $(show NRestarts))" test "$(show NRestarts)" -gt "$restarts"
journal -u "$unit" >"$work/journal"
# systemd counts the end by SIGHUP as clean, and restarts it all the same.
check "the journal has a clean end followed by a restart" \
  grep -q 'Scheduled restart job' <(awk '/Deactivated successfully/ { since = "" } { since = since $0 "\n" }
                                          END { printf "%s", since }' "$work/journal")


say "a broken config.yaml"
ct cp "$config" /root/config.good
ct sed -i 's/^read_timeout:.*/read_timeout: 15/' "$config"
check "config.yaml now has read_timeout: 15" ct grep -qx 'read_timeout: 15' "$config"
ct systemctl reset-failed "$unit"
ct systemctl restart "$unit" 2>"$work/restart.err" && fail "systemctl restart succeeded with a broken config.yaml"
check "systemctl restart fails at once" grep -q "^Job for $unit failed" "$work/restart.err"
sed 's/^/  | /' "$work/restart.err"
# Between two tries the unit is activating (auto-restart), never failed.
given_up() { [[ $(ct systemctl is-failed "$unit" || true) == failed ]]; }
check "failed after the start limit, within 60 s" wait_for 60 given_up
check "the last start exited with status 1" test "$(show ExecMainStatus)" = 1
journal -u "$unit" >"$work/journal"
check "systemd gave up at the start limit" grep -q 'Start request repeated too quickly' "$work/journal"
tries=$(grep -cE "^${stamp}Failed to load config: " "$work/journal" || true)
check "after five starts in a minute (StartLimitBurst; $tries)" test "$tries" = 5
check "the journal has the fatal line" \
  grep -qE "^${stamp}Failed to load config: parse config: yaml: unmarshal errors:\$" "$work/journal"
check "and the line it names" grep -q 'cannot unmarshal !!int `15` into Duration' "$work/journal"
ct cp /root/config.good "$config"
ct systemctl reset-failed "$unit"
ct systemctl start "$unit"
check "fixed and reset, it starts again" test "$(ct systemctl is-active "$unit")" = active
check "and answers" test "$(health)" = 200

say "upgrading"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
ct sed -i "s/^api_key:.*/api_key: \"$key\"/" "$config"
ct systemctl restart "$unit"
check "the API admits the configured key (404)" test "$(api "$key")" = 404
database_inode=$(ct stat -c %i "$state/vantorel.db")
old_pid=$(show MainPID)
ct apt-get install -y -q "$inbox/upgrade1.deb" >"$work/upgrade1.log" 2>&1 ||
  { cat "$work/upgrade1.log"; fail "apt-get install ./upgrade1.deb"; }
check "version $version+upgrade1 is installed" \
  test "$(ct dpkg-query -W -f='${Version}' vantorel-hub)" = "$version+upgrade1"
check "a running hub is restarted on the new package" \
  test "$(ct systemctl is-active "$unit")/$(show MainPID)" != "active/$old_pid"
check "and is active" test "$(ct systemctl is-active "$unit")" = active
check "still enabled" test "$(ct systemctl is-enabled "$unit")" = enabled
check "config.yaml is kept (the key is still admitted)" test "$(api "$key")" = 404
check "the database is kept (same file)" test "$(ct stat -c %i "$state/vantorel.db")" = "$database_inode"
invocation=$(show InvocationID)
journal "_SYSTEMD_INVOCATION_ID=$invocation" >"$work/upgraded"
check "the upgraded hub opened the database" grep -qE "^${stamp}Database open: vantorel\.db\$" "$work/upgraded"
check "and found its tables: no migration ran" test -z "$(grep 'Running migrations' "$work/upgraded")"

ct systemctl disable --now "$unit" 2>/dev/null
ct apt-get install -y -q "$inbox/upgrade2.deb" >"$work/upgrade2.log" 2>&1 ||
  { cat "$work/upgrade2.log"; fail "apt-get install ./upgrade2.deb"; }
check "a disabled, stopped hub stays disabled over an upgrade" \
  test "$(ct systemctl is-enabled "$unit" || true)" = disabled
check "and stopped" test "$(ct systemctl is-active "$unit" || true)" = inactive

say "removing"
ct apt-get remove -y -q vantorel-hub >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove"; }
check "dpkg keeps the configuration files" \
  test "$(ct dpkg-query -W -f='${db:Status-Abbrev}' vantorel-hub)" = "rc "
check "$config is kept, with the key" ct grep -qx "api_key: \"$key\"" "$config"
check "and the link to it" test "$(ct readlink "$state/config.yaml")" = "$config"
check "the database is kept" test "$(ct stat -c %i "$state/vantorel.db")" = "$database_inode"
check "the user is kept" test -n "$(ct getent passwd "$user" || true)"

say "purging"
ct apt-get purge -y -q vantorel-hub >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
check "dpkg no longer knows the package" \
  test -z "$(ct dpkg-query -W -f='${db:Status-Abbrev}' vantorel-hub 2>/dev/null | grep -v '^un')"
check "systemd no longer knows the unit" is LoadState not-found
check "the user is gone" test -z "$(ct getent passwd "$user" || true)"
check "the group is gone" test -z "$(ct getent group "$user" || true)"
check "$state is gone" ct test ! -e "$state"
check "$config_dir is gone" ct test ! -e "$config_dir"
check "no statoverride is left" test -z "$(ct dpkg-statoverride --list "$config" || true)"
check "the unit's link is gone" ct test ! -L "$wants"

say "upgrading from $previous_version, which kept config.yaml in $state"
ct apt-get install -y -q "$inbox/previous.deb" >"$work/previous.log" 2>&1 ||
  { cat "$work/previous.log"; fail "apt-get install ./$(basename "$previous_deb")"; }
check "$previous_version is installed and active" \
  test "$(ct dpkg-query -W -f='${Version}' vantorel-hub)/$(ct systemctl is-active "$unit")" = "$previous_version/active"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
ct sed -i -e "s/^api_key:.*/api_key: \"$key\"/" -e 's/^idle_timeout:.*/idle_timeout: 45s/' "$state/config.yaml"
ct systemctl restart "$unit"
check "the previous release admits the key set in $state/config.yaml" test "$(api "$key")" = 404
previous_sum=$(ct sha256sum "$state/config.yaml" | cut -d' ' -f1)
database_inode=$(ct stat -c %i "$state/vantorel.db")
ct apt-get install -y -q "$inbox/current.deb" >"$work/from-previous.log" 2>&1 ||
  { cat "$work/from-previous.log"; fail "apt-get install ./current.deb over $previous_version"; }
check "version $version is installed" test "$(ct dpkg-query -W -f='${Version}' vantorel-hub)" = "$version"
check "$config is the operator's file, byte for byte" \
  test "$(ct sha256sum "$config" | cut -d' ' -f1)" = "$previous_sum"
check "$config is root:$user, mode 640" test "$(ct stat -c '%U:%G %a' "$config")" = "root:$user 640"
check "$state/config.yaml now links to it" test "$(ct readlink "$state/config.yaml")" = "$config"
check "no copy of the packaged file is left beside it" \
  test -z "$(ct find "$config_dir" -mindepth 1 ! -name config.yaml)"
check "the upgraded hub is active" test "$(ct systemctl is-active "$unit")" = active
check "and admits the same key" test "$(api "$key")" = 404
check "the database is kept (same file)" test "$(ct stat -c %i "$state/vantorel.db")" = "$database_inode"

# Under systemd the hub marks its fatal lines and failure reports for the
# journal as priority err; its other lines keep the stream's priority, info.
say "the journal's priorities"
ct sed -i 's/^read_timeout:.*/read_timeout: 15/' "$config"
ct systemctl reset-failed "$unit"
ct systemctl restart "$unit" 2>/dev/null && fail "systemctl restart succeeded with a broken config.yaml"
check "an ordinary line is at priority info" \
  grep -qE "^${stamp}Server listening on port $port\$" <(journal -u "$unit" -p info..info)
check "and not at err" test -z "$(journal -u "$unit" -p err | grep 'Server listening')"
fatal_at_err() { journal -u "$unit" -p err | grep -qE "^${stamp}Failed to load config: parse config: yaml: unmarshal errors:\$"; }
check "journalctl -p err shows the fatal line of a broken config.yaml" wait_for 10 fatal_at_err
