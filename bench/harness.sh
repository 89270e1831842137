# What bench/run.sh and bench/builds.sh share, sourced by both after they
# have set ROOT (the project's root) and BENCH_NAME (the prefix of their log
# lines and of their temporary directory): the common settings, the helper
# commands, the log, the CPUs at hand, and the temporary directory with the
# clean-up that stops by PID everything the script started.

DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
CG_REQUESTS=${CG_REQUESTS:-2000}
RESULTS=${RESULTS:-$ROOT/bench/results}
TOOL=(python3 "$ROOT/bench/tool.py")
REPORT=(python3 "$ROOT/bench/report.py")

log() { printf '[%s %(%H:%M:%S)T] %s\n' "$BENCH_NAME" -1 "$*" >&2; }

# The CPUs this process may run on, in order, and a list of them for taskset.
read -r -a CPUS <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
join() { local IFS=,; echo "$*"; }

# Makes the temporary directory TMP and arms the clean-up: on exit, failure
# included, every PID in STARTED is stopped, and TMP is removed unless the
# run failed or KEEP_TMP=1.
begin_run() {
  TMP=$(mktemp -d "/tmp/vantorel-$BENCH_NAME.XXXXXX")
  STARTED=()
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${KEEP_TMP:-0} == 1 || $status -ne 0 ]]; then
    log "logs kept in $TMP"
  else
    rm -rf "$TMP"
  fi
  exit "$status"
}
