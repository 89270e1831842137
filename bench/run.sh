#!/usr/bin/env bash
# Measures the release hub against nginx (nginx-light, as a black box that
# answers the same two routes) on 127.0.0.1, and writes a Markdown table, a
# chart of the hub / nginx ratios and a JSON file to bench/results/
# (latest.md, latest.svg, latest.json).
#
# Settings (environment): ROUNDS (3), DURATION (5, seconds per wrk run),
# WARMUP (1, seconds before each run), STARTS (7, starts per start-time
# figure), HOLD (10000, idle connections), CG_REQUESTS (2000, requests under
# callgrind), KEEP_TMP=1 keeps the temporary directory with every log.
#
# Everything it starts is stopped by PID on exit, failure included.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
STARTS=${STARTS:-7}
HOLD=${HOLD:-10000}
CG_REQUESTS=${CG_REQUESTS:-2000}
RESULTS=${RESULTS:-$ROOT/bench/results}
TOOL=(python3 "$ROOT/bench/tool.py")
REPORT=(python3 "$ROOT/bench/report.py")

log() { printf '[bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# ------------------------------------------------------------ packages ---
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  log "installing $*"
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"; then
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
  fi
}
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v taskset >/dev/null || missing+=(util-linux)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
((${#missing[@]} == 0)) || apt_install "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# --------------------------------------------------------------- build ---
log "building the release binary"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
HUB=$ROOT/build/release/vantorel-hub
[[ -x $HUB ]] || { echo "no binary at $HUB" >&2; exit 1; }

# ------------------------------------------------- processes and clean-up ---
TMP=$(mktemp -d /tmp/vantorel-bench.XXXXXX)
STARTED=()   # every PID this script started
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
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Stops one PID that this script started and forgets it.
stop_pid() {
  local pid=$1 keep=() p
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${STARTED[@]}"; do [[ $p == "$pid" ]] || keep+=("$p"); done
  STARTED=("${keep[@]}")
}

# Enough descriptors for the idle connections (client and server side).
hard=$(ulimit -Hn)
want=$((HOLD * 2 + 1000))
if [[ $hard != unlimited ]] && ((hard < want)); then
  ulimit -Hn "$want" 2>/dev/null || true
  hard=$(ulimit -Hn)
fi
if [[ $hard == unlimited ]] || ((hard >= want)); then ulimit -n "$want"; else ulimit -n "$hard"; fi
log "file-descriptor limit $(ulimit -n)"

# ------------------------------------------------------------- CPU layout ---
read -r -a CPUS <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
NCPU=${#CPUS[@]}
N=$(((NCPU - 2) / 3)); ((N > 4)) && N=4
join() { local IFS=,; echo "$*"; }
if ((N >= 1)); then
  HUB_CPUS=$(join "${CPUS[@]:0:N}")
  NGINX_CPUS=$(join "${CPUS[@]:N:N}")
  WRK_CPUS=$(join "${CPUS[@]:2*N:N}")
  SHARED=0
else
  N=1; HUB_CPUS=$(join "${CPUS[@]}"); NGINX_CPUS=$HUB_CPUS; WRK_CPUS=$HUB_CPUS; SHARED=1
fi
THREADS=$((N < 2 ? 2 : N))  # the hub runs one thread per CPU in its mask, at least 2
WRK_THREADS=$N
log "CPU layout: $NCPU CPUs; hub on {$HUB_CPUS} ($THREADS threads), nginx on {$NGINX_CPUS} ($THREADS workers), wrk on {$WRK_CPUS} ($WRK_THREADS threads)"
((SHARED == 0)) || log "warning: too few CPUs for separate sets; all three share them"

# ---------------------------------------------------------------- servers ---
PORT_HUB=$("${TOOL[@]}" freeport)
PORT_NGINX=$("${TOOL[@]}" freeport)
while [[ $PORT_NGINX == "$PORT_HUB" ]]; do PORT_NGINX=$("${TOOL[@]}" freeport); done

mkdir -p "$TMP/hub" "$TMP/nginx" "$TMP/wrk"
cat >"$TMP/hub/config.yaml" <<EOF
db_path: vantorel.db
api_key: ""
port: $PORT_HUB
read_timeout: 15s
write_timeout: 15s
idle_timeout: 60s
EOF

# nginx: $1 = file, $2 = "master" (workers under a master) or "single".
nginx_conf() {
  local user_line="" mode=$2
  if [[ $(id -u) -eq 0 ]]; then user_line="user root $(id -gn);"; fi
  {
    echo "$user_line"
    echo "worker_processes $THREADS;"
    echo "worker_rlimit_nofile $(ulimit -n);"
    echo "daemon off;"
    [[ $mode == single ]] && echo "master_process off;"
    cat <<EOF
pid $TMP/nginx/nginx-$mode.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections $((HOLD + 2000)); }
http {
  access_log $TMP/nginx/access.log;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_timeout 60s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$PORT_NGINX;
    location = /health { default_type application/json; return 200 '{"status":"ok"}'; }
    location /api/v1/ { default_type application/json; return 401 '{"error":"unauthorized"}'; }
  }
}
EOF
  } >"$1"
}
nginx_conf "$TMP/nginx/nginx.conf" master
nginx_conf "$TMP/nginx/nginx-single.conf" single
"$NGINX" -t -q -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log"

start_hub() {
  (cd "$TMP/hub" && exec taskset -c "$HUB_CPUS" "$HUB" >>requests.log 2>>process.log) &
  HUB_PID=$!
  STARTED+=("$HUB_PID")
  "${TOOL[@]}" wait "$PORT_HUB"
}
start_nginx() {
  taskset -c "$NGINX_CPUS" "$NGINX" -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log" &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  "${TOOL[@]}" wait "$PORT_NGINX"
  # wait answers once one worker is up; let the others come up too
  for _ in $(seq 50); do
    (($("${TOOL[@]}" stat "$NGINX_PID" --children | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pids"]))') > THREADS)) && break
    sleep 0.1
  done
}
pid_of() { if [[ $1 == hub ]]; then echo "$HUB_PID"; else echo "$NGINX_PID"; fi; }
port_of() { if [[ $1 == hub ]]; then echo "$PORT_HUB"; else echo "$PORT_NGINX"; fi; }
kids_of() { if [[ $1 == hub ]]; then echo ""; else echo "--children"; fi; }

EXTRA=$TMP/extra.jsonl
MEASURES=$TMP/measures.jsonl
: >"$EXTRA"
: >"$MEASURES"
extra() { printf '{"server":"%s","figure":"%s","value":%s}\n' "$1" "$2" "$3" >>"$EXTRA"; }

# ------------------------------------------------------ start-up and idle ---
log "start time, database already present ($STARTS starts)"
# one start creates the database for the 'present' runs
start_hub; stop_pid "$HUB_PID"
extra hub start_existing_db "$("${TOOL[@]}" start-time --port "$PORT_HUB" --cwd "$TMP/hub" --runs "$STARTS" -- taskset -c "$HUB_CPUS" "$HUB")"
log "start time, new database ($STARTS starts)"
extra hub start_new_db "$("${TOOL[@]}" start-time --port "$PORT_HUB" --cwd "$TMP/hub" --runs "$STARTS" --fresh-db vantorel.db -- taskset -c "$HUB_CPUS" "$HUB")"
log "start time, nginx ($STARTS starts)"
extra nginx start "$("${TOOL[@]}" start-time --port "$PORT_NGINX" --cwd "$TMP/nginx" --runs "$STARTS" -- taskset -c "$NGINX_CPUS" "$NGINX" -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log")"

log "idle RSS"
start_hub
start_nginx
sleep 1
extra hub idle "$("${TOOL[@]}" stat "$HUB_PID")"
extra nginx idle "$("${TOOL[@]}" stat "$NGINX_PID" --children)"

# ------------------------------------------------------------------ loads ---
# name|connections|path|extra wrk header
LOADS=(
  "health-c1|1|/health|"
  "health-c64|64|/health|"
  "health-c512|512|/health|"
  "api401-c1|1|/api/v1/x|"
  "api401-c64|64|/api/v1/x|"
  "api401-c512|512|/api/v1/x|"
  "health-close-c64|64|/health|Connection: close"
)

run_wrk() {  # server load-entry seconds outfile
  local server=$1 entry=$2 seconds=$3 out=$4 name conns path header threads
  IFS='|' read -r name conns path header <<<"$entry"
  threads=$((conns < WRK_THREADS ? conns : WRK_THREADS))
  local args=(-t "$threads" -c "$conns" -d "${seconds}s" --latency)
  [[ -z $header ]] || args+=(-H "$header")
  taskset -c "$WRK_CPUS" wrk "${args[@]}" "http://127.0.0.1:$(port_of "$server")$path" >"$out"
}

measure() {  # server load-entry round
  local server=$1 entry=$2 round=$3 name pid kids before after
  name=${entry%%|*}
  pid=$(pid_of "$server"); kids=$(kids_of "$server")
  run_wrk "$server" "$entry" "$WARMUP" /dev/null
  : >"$TMP/hub/requests.log"; : >"$TMP/nginx/access.log"   # both append, so this is safe
  # shellcheck disable=SC2086
  "${TOOL[@]}" reset-hwm "$pid" $kids
  # shellcheck disable=SC2086
  before=$("${TOOL[@]}" stat "$pid" $kids)
  run_wrk "$server" "$entry" "$DURATION" "$TMP/wrk/$server-$name-$round.txt"
  # shellcheck disable=SC2086
  after=$("${TOOL[@]}" stat "$pid" $kids)
  "${REPORT[@]}" record --server "$server" --load "$name" --round "$round" \
    --wrk "$TMP/wrk/$server-$name-$round.txt" --before "$before" --after "$after" \
    --loadavg "$(cat /proc/loadavg)" >>"$MEASURES"
  kill -0 "$pid" 2>/dev/null || { echo "$server died during $name" >&2; exit 1; }
}

for round in $(seq "$ROUNDS"); do
  i=0
  for entry in "${LOADS[@]}"; do
    if (((round + i) % 2)); then order=(nginx hub); else order=(hub nginx); fi
    log "round $round/$ROUNDS ${entry%%|*}: ${order[*]}"
    for server in "${order[@]}"; do measure "$server" "$entry" "$round"; done
    i=$((i + 1))
  done
done

# ------------------------------------------------------- idle connections ---
for server in hub nginx; do
  log "$server: $HOLD idle kept-alive connections"
  # shellcheck disable=SC2046
  extra "$server" hold "$(taskset -c "$WRK_CPUS" "${TOOL[@]}" hold "$(port_of "$server")" "$(pid_of "$server")" "$HOLD" $(kids_of "$server"))"
done
stop_pid "$HUB_PID"
stop_pid "$NGINX_PID"
sleep 0.5

# -------------------------------------------------------------- callgrind ---
# Instructions per request: a run with CG_REQUESTS + 1 requests minus a run
# with the single request that tells the server is up, divided by CG_REQUESTS.
# Sets CG_TOTAL (not run in a subshell, so that its PID is known to clean-up).
callgrind_total() {  # server count
  local server=$1 count=$2 out="$TMP/callgrind-$1-$2.out" pid
  if [[ $server == hub ]]; then
    (cd "$TMP/hub" && exec taskset -c "$HUB_CPUS" valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$HUB" >>requests.log 2>>callgrind.log) &
  else
    taskset -c "$NGINX_CPUS" valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$NGINX" -c "$TMP/nginx/nginx-single.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log" 2>>"$TMP/nginx/callgrind.log" &
  fi
  pid=$!
  STARTED+=("$pid")
  "${TOOL[@]}" wait "$(port_of "$server")" --timeout 120
  ((count == 0)) || "${TOOL[@]}" requests "$(port_of "$server")" "$count"
  stop_pid "$pid"
  CG_TOTAL=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
  [[ -n $CG_TOTAL ]] || { echo "no instruction total in $out" >&2; exit 1; }
}
for server in hub nginx; do
  log "$server under callgrind (1 and $((CG_REQUESTS + 1)) requests)"
  callgrind_total "$server" 0; base=$CG_TOTAL
  callgrind_total "$server" "$CG_REQUESTS"; full=$CG_TOTAL
  extra "$server" callgrind "{\"base_ir\":$base,\"full_ir\":$full,\"requests\":$CG_REQUESTS}"
done

# ----------------------------------------------------------------- report ---
mkdir -p "$RESULTS"
machine=$(python3 - <<'EOF'
import json, os, platform
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "unknown")
print(json.dumps({"cpu_model": model, "cpus": os.cpu_count(), "kernel": platform.release()}))
EOF
)
nginx_version=$("$NGINX" -v 2>&1 | sed 's/.*: //' || true)
wrk_version=$(wrk -v 2>&1 | head -1 | awk '{print $2}' || true)
layout="{\"hub_cpus\":\"$HUB_CPUS\",\"nginx_cpus\":\"$NGINX_CPUS\",\"wrk_cpus\":\"$WRK_CPUS\",\"threads\":$THREADS,\"wrk_threads\":$WRK_THREADS,\"shared\":$SHARED,\"rounds\":$ROUNDS,\"duration_s\":$DURATION,\"warmup_s\":$WARMUP,\"starts\":$STARTS,\"hold\":$HOLD,\"nginx\":\"$nginx_version\",\"wrk\":\"$wrk_version\"}"
"${REPORT[@]}" summarize --measures "$MEASURES" --extra "$EXTRA" --machine "$machine" --layout "$layout" \
  --json "$RESULTS/latest.json" --md "$RESULTS/latest.md" --svg "$RESULTS/latest.svg"
cat "$RESULTS/latest.md"
log "wrote $RESULTS/latest.md, $RESULTS/latest.svg and $RESULTS/latest.json"
