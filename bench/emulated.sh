#!/usr/bin/env bash
# Instructions per kept-alive GET /health of the arm64 build, counted under
# qemu user-mode emulation, beside the x86-64 build counted the same way.
# Each build runs twice: with the one request that tells it is up, and with
# REQUESTS more; the difference over REQUESTS is the figure (the same method
# as the callgrind figure of bench/run.sh). Also prints each binary's size.
#
# Settings (environment): REQUESTS (2000). Writes bench/results/emulated.json.
# Everything it starts is stopped by PID on exit, failure included.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
REQUESTS=${REQUESTS:-2000}
TOOL=(python3 "$ROOT/bench/tool.py")

log() { printf '[emulated %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

scripts/setup.sh arm64
command -v qemu-x86_64-static >/dev/null || { echo "qemu-x86_64-static is missing" >&2; exit 1; }
log "building the optimised binaries"
for preset in release arm64-release; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done

TMP=$(mktemp -d /tmp/vantorel-emulated.XXXXXX)
HUB_PID=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $HUB_PID ]]; then
    kill -KILL "$HUB_PID" 2>/dev/null || true
    wait "$HUB_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# total QEMU BINARY COUNT: guest instructions of a whole run of BINARY that
# answers 1 + COUNT requests, then stops on SIGTERM. One CPU, so one worker.
total() {
  local qemu=$1 binary=$2 count=$3 dir="$TMP/run" port
  rm -rf "$dir"
  mkdir -p "$dir/logs"
  port=$("${TOOL[@]}" freeport)
  printf 'db_path: vantorel.db\napi_key: ""\nport: %s\n' "$port" >"$dir/config.yaml"
  (cd "$dir" && exec taskset -c 0 "$qemu" -d nochain,exec,in_asm,tid -D "$dir/logs/qemu-%d.log" \
    "$binary" >requests.log 2>process.log) &
  HUB_PID=$!
  "${TOOL[@]}" wait "$port" --timeout 120
  ((count == 0)) || "${TOOL[@]}" requests "$port" "$count"
  kill -TERM "$HUB_PID"
  wait "$HUB_PID" || { cat "$dir/process.log" >&2; exit 1; }
  HUB_PID=""
  python3 "$ROOT/bench/qemu_instructions.py" "$dir/logs" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["instructions"])'
}

results=()
for build in "x86-64 qemu-x86_64-static build/release/vantorel-hub size" \
             "arm64 qemu-aarch64-static build/arm64-release/vantorel-hub aarch64-linux-gnu-size"; do
  read -r name qemu binary size <<<"$build"
  log "$name: 1 and $((REQUESTS + 1)) requests under $qemu"
  base=$(total "$qemu" "$ROOT/$binary" 0)
  full=$(total "$qemu" "$ROOT/$binary" "$REQUESTS")
  bytes=$(stat -c %s "$binary")
  text=$("$size" "$binary" | awk 'NR == 2 {print $1}')
  results+=("{\"build\":\"$name\",\"base\":$base,\"full\":$full,\"requests\":$REQUESTS,\"file_bytes\":$bytes,\"text_bytes\":$text}")
done

mkdir -p bench/results
python3 - "${results[@]}" >bench/results/emulated.json <<'PY'
import json, sys
print(json.dumps([json.loads(r) for r in sys.argv[1:]], indent=1))
PY
python3 - <<'PY'
import json
rows = json.load(open("bench/results/emulated.json"))
print("| build | instructions per /health | binary | of it code (text) |")
print("|---|---|---|---|")
for r in rows:
    per = (r["full"] - r["base"]) / r["requests"]
    print(f"| {r['build']} | {per:,.0f} | {r['file_bytes'] / 2**20:.1f} MiB | {r['text_bytes'] / 2**10:.0f} KiB |")
PY
log "wrote bench/results/emulated.json"
