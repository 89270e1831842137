#!/usr/bin/env bash
# Measures the release hub against nginx (nginx-light, as a black box that
# answers the same two routes) and against bench/floor.c (the least epoll
# server with the hub's bytes, in its log forms) on 127.0.0.1, and writes a
# Markdown table, a chart of the hub / floor and hub / nginx ratios and a
# JSON file to bench/results/ (latest.md, latest.svg, latest.json).
#
# Settings (environment): LAYOUTS ("N 2": the servers' CPU counts, one run of
# the loads each; N as below), FLOOR_FORMS ("turn writev none": the floor's
# log forms), ROUNDS (3), DURATION (5, seconds per wrk run),
# WARMUP (1, seconds before each run), STARTS (7, starts per start-time
# figure), HOLD (10000, idle connections), CG_REQUESTS (2000, requests under
# callgrind), KEEP_TMP=1 keeps the temporary directory with every log.
#
# Everything it starts is stopped by PID on exit, failure included.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BENCH_NAME=bench
ROUNDS=${ROUNDS:-3}
STARTS=${STARTS:-7}
HOLD=${HOLD:-10000}
source "$ROOT/bench/harness.sh"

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
command -v gcc >/dev/null || missing+=(gcc)
((${#missing[@]} == 0)) || apt_install "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# --------------------------------------------------------------- build ---
log "building the release binary"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
HUB=$ROOT/build/release/vantorel-hub
[[ -x $HUB ]] || { echo "no binary at $HUB" >&2; exit 1; }

# ------------------------------------------------- processes and clean-up ---
begin_run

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
# With N = min(4, (CPUs - 2) / 3): the hub on the first N CPUs, nginx and the
# floor on the next N (only one server is under load at a time), wrk on the
# N after those. A layout L of LAYOUTS gives each server the first L of its N.
NCPU=${#CPUS[@]}
MAXN=$(((NCPU - 2) / 3)); ((MAXN > 4)) && MAXN=4
if ((MAXN >= 1)); then
  WRK_CPUS=$(join "${CPUS[@]:2*MAXN:MAXN}")
  SHARED=0
else
  MAXN=1; WRK_CPUS=$(join "${CPUS[@]}"); SHARED=1
fi
WRK_THREADS=$MAXN
read -r -a LAYOUT_LIST <<<"${LAYOUTS:-$MAXN 2}"
seen=() ; for l in "${LAYOUT_LIST[@]}"; do
  ((l > MAXN)) && l=$MAXN
  [[ " ${seen[*]} " == *" $l "* ]] || seen+=("$l")
done
LAYOUT_LIST=("${seen[@]}")
set_layout() {  # L: the CPU sets and thread counts of layout L
  L=$1
  if ((SHARED == 0)); then
    HUB_CPUS=$(join "${CPUS[@]:0:L}")
    NGINX_CPUS=$(join "${CPUS[@]:MAXN:L}")
  else
    HUB_CPUS=$WRK_CPUS; NGINX_CPUS=$WRK_CPUS
  fi
  FLOOR_CPUS=$NGINX_CPUS
  LAYOUT_JSON="{\"servers_cpus\":$L,\"hub_cpus\":\"$HUB_CPUS\",\"nginx_cpus\":\"$NGINX_CPUS\",\"floor_cpus\":\"$FLOOR_CPUS\",\"threads\":$((L < 2 ? 2 : L))}"
  THREADS=$((L < 2 ? 2 : L))  # the hub runs one thread per CPU in its mask, at least 2
  log "layout $L: $NCPU CPUs; hub on {$HUB_CPUS} ($THREADS threads), nginx and floor on {$NGINX_CPUS} ($THREADS workers / threads), wrk on {$WRK_CPUS} ($WRK_THREADS threads)"
  ((SHARED == 0)) || log "warning: too few CPUs for separate sets; all share them"
  nginx_conf "$TMP/nginx/nginx.conf" master
  nginx_conf "$TMP/nginx/nginx-single.conf" single
}

# ---------------------------------------------------------------- servers ---
read -r -a FORMS <<<"${FLOOR_FORMS:-turn writev none}"
SERVERS=(hub nginx)
for form in "${FORMS[@]}"; do SERVERS+=("floor-$form"); done
declare -A PORT PID
for server in "${SERVERS[@]}"; do
  while :; do
    p=$("${TOOL[@]}" freeport)
    [[ " ${PORT[*]} " == *" $p "* ]] || break
  done
  PORT[$server]=$p
done
PORT_HUB=${PORT[hub]}
PORT_NGINX=${PORT[nginx]}

mkdir -p "$TMP/hub" "$TMP/nginx" "$TMP/wrk" "$TMP/floor"
log "building the floor server"
gcc -O2 -pthread -o "$TMP/floor/floor" "$ROOT/bench/floor.c"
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

start_hub() {
  (cd "$TMP/hub" && exec taskset -c "$HUB_CPUS" "$HUB" >>requests.log 2>>process.log) &
  PID[hub]=$!
  HUB_PID=${PID[hub]}
  STARTED+=("$HUB_PID")
  "${TOOL[@]}" wait "$PORT_HUB"
}
start_nginx() {
  taskset -c "$NGINX_CPUS" "$NGINX" -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log" &
  PID[nginx]=$!
  NGINX_PID=${PID[nginx]}
  STARTED+=("$NGINX_PID")
  "${TOOL[@]}" wait "$PORT_NGINX"
  # wait answers once one worker is up; let the others come up too
  for _ in $(seq 50); do
    (($("${TOOL[@]}" stat "$NGINX_PID" --children | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pids"]))') > THREADS)) && break
    sleep 0.1
  done
}
start_floor() {  # form: the floor with that log form, its lines to a file as the hub's
  local form=$1
  taskset -c "$FLOOR_CPUS" "$TMP/floor/floor" "${PORT[floor-$form]}" "$THREADS" "$form" \
    >>"$TMP/floor/$form.log" 2>>"$TMP/floor/$form.err" &
  PID[floor-$form]=$!
  STARTED+=("${PID[floor-$form]}")
  "${TOOL[@]}" wait "${PORT[floor-$form]}"
}
start_servers() {
  start_hub
  start_nginx
  local form
  for form in "${FORMS[@]}"; do start_floor "$form"; done
}
stop_servers() {
  local server
  for server in "${SERVERS[@]}"; do stop_pid "${PID[$server]}"; done
  sleep 0.5
}
pid_of() { echo "${PID[$1]}"; }
port_of() { echo "${PORT[$1]}"; }
kids_of() { if [[ $1 == nginx ]]; then echo "--children"; else echo ""; fi; }

EXTRA=$TMP/extra.jsonl
MEASURES=$TMP/measures.jsonl
: >"$EXTRA"
: >"$MEASURES"
extra() { printf '{"server":"%s","figure":"%s","value":%s}\n' "$1" "$2" "$3" >>"$EXTRA"; }

# ------------------------------------------------------ start-up and idle ---
set_layout "${LAYOUT_LIST[0]}"
"$NGINX" -t -q -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx/" -e "$TMP/nginx/error.log"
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
stop_pid "$HUB_PID"
stop_pid "$NGINX_PID"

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

run_wrk() {  # server load-entry seconds outfile; prints wrk's CPU and wall seconds
  local server=$1 entry=$2 seconds=$3 out=$4 name conns path header threads
  IFS='|' read -r name conns path header <<<"$entry"
  threads=$((conns < WRK_THREADS ? conns : WRK_THREADS))
  local args=(-t "$threads" -c "$conns" -d "${seconds}s" --latency)
  [[ -z $header ]] || args+=(-H "$header")
  "${TOOL[@]}" timed "$out" -- taskset -c "$WRK_CPUS" wrk "${args[@]}" "http://127.0.0.1:$(port_of "$server")$path" \
    | sed "s/}\$/,\"threads\":$threads}/"
}

truncate_logs() {  # every server appends, so this is safe
  : >"$TMP/hub/requests.log"; : >"$TMP/nginx/access.log"
  local form
  for form in "${FORMS[@]}"; do : >"$TMP/floor/$form.log"; done
}

measure() {  # server load-entry round
  local server=$1 entry=$2 round=$3 name pid kids before after client
  name=${entry%%|*}
  pid=$(pid_of "$server"); kids=$(kids_of "$server")
  ((WARMUP == 0)) || run_wrk "$server" "$entry" "$WARMUP" /dev/null >/dev/null
  truncate_logs
  # shellcheck disable=SC2086
  "${TOOL[@]}" reset-hwm "$pid" $kids
  # shellcheck disable=SC2086
  before=$("${TOOL[@]}" stat "$pid" $kids)
  client=$(run_wrk "$server" "$entry" "$DURATION" "$TMP/wrk/$server-$name-L$L-$round.txt")
  # shellcheck disable=SC2086
  after=$("${TOOL[@]}" stat "$pid" $kids)
  "${REPORT[@]}" record --server "$server" --load "$name" --round "$round" --layout "$L" \
    --wrk "$TMP/wrk/$server-$name-L$L-$round.txt" --before "$before" --after "$after" --client "$client" \
    --loadavg "$(cat /proc/loadavg)" >>"$MEASURES"
  kill -0 "$pid" 2>/dev/null || { echo "$server died during $name" >&2; exit 1; }
}

LAYOUTS_JSON=""
for layout in "${LAYOUT_LIST[@]}"; do
  set_layout "$layout"
  LAYOUTS_JSON+="${LAYOUTS_JSON:+,}$LAYOUT_JSON"
  start_servers
  for round in $(seq "$ROUNDS"); do
    i=0
    for entry in "${LOADS[@]}"; do
      # the servers take turns going first: rotate the order by round and load
      k=$(((round + i) % ${#SERVERS[@]}))
      order=("${SERVERS[@]:k}" "${SERVERS[@]:0:k}")
      log "layout $L round $round/$ROUNDS ${entry%%|*}: ${order[*]}"
      for server in "${order[@]}"; do measure "$server" "$entry" "$round"; done
      i=$((i + 1))
    done
  done
  if [[ $layout == "${LAYOUT_LIST[0]}" ]]; then
    # ------------------------------------------------- idle connections ---
    for server in hub nginx; do
      log "$server: $HOLD idle kept-alive connections"
      # shellcheck disable=SC2046
      extra "$server" hold "$(taskset -c "$WRK_CPUS" "${TOOL[@]}" hold "$(port_of "$server")" "$(pid_of "$server")" "$HOLD" $(kids_of "$server"))"
    done
  fi
  stop_servers
done
set_layout "${LAYOUT_LIST[0]}"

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
layout="{\"hub_cpus\":\"$HUB_CPUS\",\"nginx_cpus\":\"$NGINX_CPUS\",\"wrk_cpus\":\"$WRK_CPUS\",\"threads\":$THREADS,\"wrk_threads\":$WRK_THREADS,\"shared\":$SHARED,\"rounds\":$ROUNDS,\"duration_s\":$DURATION,\"warmup_s\":$WARMUP,\"starts\":$STARTS,\"hold\":$HOLD,\"nginx\":\"$nginx_version\",\"wrk\":\"$wrk_version\",\"floor_forms\":\"${FORMS[*]}\",\"layouts\":[$LAYOUTS_JSON]}"
"${REPORT[@]}" summarize --measures "$MEASURES" --extra "$EXTRA" --machine "$machine" --layout "$layout" \
  --json "$RESULTS/latest.json" --md "$RESULTS/latest.md" --svg "$RESULTS/latest.svg"
cat "$RESULTS/latest.md"
log "wrote $RESULTS/latest.md, $RESULTS/latest.svg and $RESULTS/latest.json"
