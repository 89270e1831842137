#!/usr/bin/env bash
# Compares two builds of the hub on the same loads, on 127.0.0.1: by default
# the release preset's binary (build/release) and the Debian package's, built
# by scripts/package.sh with Debian's build flags (every hardening feature).
# Both run under taskset on the same CPUs, one loaded at a time, in
# interleaved rounds whose order alternates; the figure that counts is CPU
# (utime + stime) per request, then requests/s, and instructions per /health
# under callgrind. Writes bench/results/builds.md and bench/results/builds.json.
#
# Settings (environment): A, B (binaries; names from A_NAME, B_NAME), ROUNDS
# (4), DURATION (5 s per run), WARMUP (1 s), CG_REQUESTS (2000); KEEP_TMP=1
# keeps the temporary directory with every log.
# Everything it starts is stopped by PID on exit, failure included.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

arch=$(dpkg --print-architecture)
A=${A:-$ROOT/build/release/vantorel-hub}
A_NAME=${A_NAME:-release preset}
B=${B:-$(find "$ROOT/build/package/$arch" -path '*/obj-*/vantorel-hub' -type f -print -quit 2>/dev/null || true)}
B_NAME=${B_NAME:-Debian package}
ROUNDS=${ROUNDS:-4}
BENCH_NAME=builds
source "$ROOT/bench/harness.sh"

for tool in wrk valgrind taskset; do
  command -v "$tool" >/dev/null || { echo "builds: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done
if [[ ${A_BUILT:-0} != 1 && $A == "$ROOT/build/release/vantorel-hub" ]]; then
  log "building the release preset"
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
fi
if [[ -z $B ]]; then
  log "building the Debian package"
  scripts/package.sh >/dev/null 2>&1
  B=$(find "$ROOT/build/package/$arch" -path '*/obj-*/vantorel-hub' -type f -print -quit)
fi
for binary in "$A" "$B"; do
  [[ -x $binary ]] || { echo "builds: no binary at $binary" >&2; exit 1; }
done

begin_run

# The hub on N CPUs, wrk on N others (N as in bench/run.sh).
N=$(((${#CPUS[@]} - 2) / 3)); ((N > 4)) && N=4; ((N < 1)) && N=1
HUB_CPUS=$(join "${CPUS[@]:0:N}")
WRK_CPUS=$(join "${CPUS[@]:N:N}")
[[ -n $WRK_CPUS ]] || WRK_CPUS=$HUB_CPUS
log "hub on {$HUB_CPUS}, wrk on {$WRK_CPUS} ($N threads)"

declare -A PID PORT BINARY
BINARY[a]=$A
BINARY[b]=$B
for build in a b; do
  PORT[$build]=$("${TOOL[@]}" freeport)
  mkdir -p "$TMP/$build"
  cat >"$TMP/$build/config.yaml" <<EOF
port: ${PORT[$build]}
read_timeout: 15s
write_timeout: 15s
idle_timeout: 60s
EOF
  (cd "$TMP/$build" && exec taskset -c "$HUB_CPUS" "${BINARY[$build]}" >>requests.log 2>>process.log) &
  PID[$build]=$!
  STARTED+=("${PID[$build]}")
  "${TOOL[@]}" wait "${PORT[$build]}"
done

# name|connections|path|extra wrk header
LOADS=(
  "health-c1|1|/health|"
  "health-c64|64|/health|"
  "api401-c64|64|/api/v1/x|"
  "health-close-c64|64|/health|Connection: close"
)
MEASURES=$TMP/measures.jsonl
: >"$MEASURES"
run_wrk() {  # build entry seconds outfile
  local name conns path header threads
  IFS='|' read -r name conns path header <<<"$2"
  threads=$((conns < N ? conns : N))
  local args=(-t "$threads" -c "$conns" -d "${3}s" --latency)
  [[ -z $header ]] || args+=(-H "$header")
  taskset -c "$WRK_CPUS" wrk "${args[@]}" "http://127.0.0.1:${PORT[$1]}$path" >"$4"
}
measure() {  # build entry round
  local build=$1 entry=$2 round=$3 before after out
  out=$TMP/wrk-$build-${entry%%|*}-$round.txt
  ((WARMUP == 0)) || run_wrk "$build" "$entry" "$WARMUP" /dev/null
  : >"$TMP/$build/requests.log"
  before=$("${TOOL[@]}" stat "${PID[$build]}")
  run_wrk "$build" "$entry" "$DURATION" "$out"
  after=$("${TOOL[@]}" stat "${PID[$build]}")
  "${REPORT[@]}" record --server "$build" --load "${entry%%|*}" --round "$round" \
    --wrk "$out" --before "$before" --after "$after" >>"$MEASURES"
  kill -0 "${PID[$build]}" 2>/dev/null || { echo "builds: build $build died during $entry" >&2; exit 1; }
}
for round in $(seq "$ROUNDS"); do
  i=0
  for entry in "${LOADS[@]}"; do
    if (((round + i) % 2)); then order=(b a); else order=(a b); fi
    log "round $round/$ROUNDS ${entry%%|*}: ${order[*]}"
    for build in "${order[@]}"; do measure "$build" "$entry" "$round"; done
    i=$((i + 1))
  done
done

# Instructions per /health: CG_REQUESTS + 1 requests minus the one that
# tells the hub is up, divided by CG_REQUESTS.
CALLGRIND=$TMP/callgrind.jsonl
: >"$CALLGRIND"
callgrind_total() {  # build count
  local build=$1 count=$2 out="$TMP/callgrind-$1-$2.out" pid
  (cd "$TMP/$build" && exec taskset -c "$HUB_CPUS" valgrind --tool=callgrind --callgrind-out-file="$out" \
    "${BINARY[$build]}" >>requests.log 2>>callgrind.log) &
  pid=$!
  STARTED+=("$pid")
  "${TOOL[@]}" wait "${PORT[$build]}" --timeout 120
  ((count == 0)) || "${TOOL[@]}" requests "${PORT[$build]}" "$count"
  kill -TERM "$pid"
  wait "$pid" || true
  CG_TOTAL=$(awk '/^(summary|totals):/ {print $2; exit}' "$out")
}
for build in a b; do
  kill -TERM "${PID[$build]}"
  wait "${PID[$build]}" || true
  log "build $build under callgrind"
  callgrind_total "$build" 0; base=$CG_TOTAL
  callgrind_total "$build" "$CG_REQUESTS"; full=$CG_TOTAL
  printf '{"build":"%s","base_ir":%s,"full_ir":%s,"requests":%s}\n' "$build" "$base" "$full" "$CG_REQUESTS" >>"$CALLGRIND"
done

mkdir -p "$RESULTS"
python3 - "$MEASURES" "$CALLGRIND" "$RESULTS" "$A_NAME" "$B_NAME" "$A" "$B" "$ROUNDS" "$DURATION" "$HUB_CPUS" <<'EOF'
import json, statistics, sys, datetime, platform
measures, callgrind, results, a_name, b_name, a_bin, b_bin, rounds, duration, cpus = sys.argv[1:]
runs = [json.loads(l) for l in open(measures)]
cg = {c["build"]: (c["full_ir"] - c["base_ir"]) / c["requests"] for c in map(json.loads, open(callgrind))}
loads = list(dict.fromkeys(r["load"] for r in runs))
def med(load, build, key):
    return statistics.median(r[key] for r in runs if r["load"] == load and r["server"] == build)
lines = [f"# Two builds of the hub: {a_name} (A) and {b_name} (B)", "",
         f"Run {datetime.datetime.now():%Y-%m-%d %H:%M}, "
         f"Linux {platform.release()}; hub on CPUs {{{cpus}}}; {rounds} interleaved rounds of {duration} s a load; "
         "medians over the rounds. CPU is utime + stime of the hub.", "",
         "| load | CPU µs per request, A | B | B / A | requests/s, A | B | B / A |",
         "|---|---:|---:|---:|---:|---:|---:|"]
for load in loads:
    ca, cb = med(load, "a", "cpu_s_per_100k") * 10, med(load, "b", "cpu_s_per_100k") * 10
    ra, rb = med(load, "a", "rps"), med(load, "b", "rps")
    lines.append(f"| {load} | {ca:.2f} | {cb:.2f} | {cb / ca:.3f} | {ra:,.0f} | {rb:,.0f} | {rb / ra:.3f} |")
lines += ["", f"Instructions per kept-alive /health under callgrind: A {cg['a']:,.0f}, B {cg['b']:,.0f} "
          f"(B / A {cg['b'] / cg['a']:.3f}).", ""]
open(f"{results}/builds.md", "w").write("\n".join(lines))
json.dump({"a": {"name": a_name, "binary": a_bin}, "b": {"name": b_name, "binary": b_bin},
           "runs": runs, "callgrind_instructions_per_request": cg}, open(f"{results}/builds.json", "w"), indent=1)
print("\n".join(lines))
EOF
log "wrote $RESULTS/builds.md and $RESULTS/builds.json"
