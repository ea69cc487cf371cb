#!/usr/bin/env bash
# Statistics of a running demo application, seen from outside:
#   counts      a scripted run (3 triggered reads, 2 refused writes, 1 answer
#               held by its sync tag) shows exactly those counts in zq stat --json;
#   prometheus  promtool accepts /metrics, and a real Prometheus scraping it
#               shows the request counter growing through its query API;
#   browser     headless chromium loads / and the page shows every data
#               source and figures that moved.
# Usage: stat_test.sh MODE BUILD_DIR SOURCE_DIR
set -euo pipefail
MODE=$1 BUILD=$2 SRC=$3
ZQ="$BUILD/src/cli/zq"
NAME="zqstat$$"
LIMIT_S=20  # longest wait for any one expected state

skip() { echo "test skipped: $*"; exit 0; }
fail() {
  echo "FAILED: $*"
  [[ -f $WORK/run.log ]] && tail -n 20 "$WORK/run.log"
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

case $MODE in
  prometheus) command -v prometheus >/dev/null && command -v promtool >/dev/null ||
                skip "prometheus not installed (scripts/deps.sh)" ;;
  browser) command -v chromium >/dev/null || skip "chromium not installed (scripts/deps.sh)" ;;
esac
command -v curl >/dev/null || skip "curl not installed"

WORK=$(mktemp -d /tmp/zqstat.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -f "/dev/shm/zq.$NAME.plant.demo"
  rm -rf "$WORK"
}
trap cleanup EXIT

sed "s/^name = \"demo\"/name = \"$NAME\"/" "$SRC/examples/demo/app.toml" >"$WORK/app.toml"
"$ZQ" ct build "$WORK/app.toml" --out "$WORK/app" >/dev/null
cp "$SRC/examples/demo/sim.toml" "$WORK/app/"
PORT=$(free_port)
"$ZQ" run --app "$WORK/app" --plain --for 120 --http "127.0.0.1:$PORT" --bin "$BUILD/src/app" \
  >"$WORK/run.log" 2>&1 &
PIDS+=($!)
URL="http://127.0.0.1:$PORT"

# until SECONDS COMMAND...: retries every 0.1 s; false when the time is out.
until_true() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < end)) || return 1; sleep 0.1; done
}
# figure DS PATH [TASK LIST]: a figure of QUANTREL's data source DS from
# zq stat --json (or of the record DS in TASK's LIST, e.g. PLC1 devices).
figure() {
  "$ZQ" stat --app "$WORK/app" --json 2>/dev/null | python3 2>/dev/null -c '
import json, sys
doc = json.load(sys.stdin)
name, path, task, kind = sys.argv[1], sys.argv[2].split("."), sys.argv[3], sys.argv[4]
for t in doc["tasks"]:
    for d in t[kind]:
        if t["name"] == task and d["name"] == name:
            v = d
            for p in path: v = v[p]
            print(v)' "$1" "$2" "${3:-QUANTREL}" "${4:-data_sources}"
}
is() { [[ $(figure "$1" "$2") == "$3" ]]; }
at_least() { local v; v=$(figure "$1" "$2"); [[ -n $v ]] && ((v >= $3)); }
tag() { "$ZQ" tag --app "$WORK/app" "$@" >/dev/null; }

until_true $LIMIT_S at_least LIVE answers.read 1 || fail "the demo does not run"

case $MODE in
counts)
  for i in 1 2 3; do
    tag set TANK_READ=1
    until_true $LIMIT_S is TANK answers.read $i || fail "TANK read $i not answered"
    tag set TANK_READ=0
  done
  for n in 1 2; do  # the PLC refuses writes of the limit; changes not yet taken coalesce
    tag set SP_LIMIT=$((6 + n))
    until_true $LIMIT_S is SETPT errors $n || fail "SETPT errors: $(figure SETPT errors)"
  done
  tag set SY_READ=1
  until_true $LIMIT_S is SYNCED answers.read 1 || fail "SYNCED first read"
  tag set SY_READ=0
  tag set SY_READ=1  # SY_SYNC is still 1: this answer waits
  until_true $LIMIT_S is SYNCED held 1 || fail "SYNCED held: $(figure SYNCED held)"
  tag set SY_SYNC=0
  until_true $LIMIT_S is SYNCED answers.read 2 || fail "held answer not taken"
  sleep 0.5  # nothing more may come
  for want in "TANK requests.read 3" "TANK answers.read 3" "TANK errors 0" \
              "SETPT requests.write 2" "SETPT answers.write 2" "SETPT errors 2" \
              "SETPT last_error 1002" "SYNCED requests.read 2" "SYNCED answers.read 2" \
              "SYNCED held 1" "SYNCED dropped.disabled 0" "TANK answer_time.count 4"; do  # query + 3 reads
    set -- $want
    got=$(figure "$1" "$2")
    [[ $got == "$3" ]] || fail "$1 $2 is $got, expected $3"
  done
  # The simulated PLC's own view: the query and three reads; two refusals.
  for want in "TANK requests 4" "SETPT errors 2" "SETPT errors_by_code.1002 2"; do
    set -- $want
    got=$(figure "$1" "$2" PLC1 devices)
    [[ $got == "$3" ]] || fail "PLC1 device $1 $2 is $got, expected $3"
  done
  echo "zq stat --json shows every scripted count" ;;
prometheus)
  curl -sf "$URL/metrics" >"$WORK/metrics.txt" || fail "no /metrics"
  promtool check metrics <"$WORK/metrics.txt" || fail "promtool rejects /metrics"
  grep -q '^quantrel_requests_total{data_source="TANK",kind="read"} ' "$WORK/metrics.txt" ||
    fail "no request counter of TANK"
  PPORT=$(free_port)
  cat >"$WORK/prometheus.yml" <<YML
global: {scrape_interval: 1s}
scrape_configs:
  - job_name: quantrel
    static_configs: [{targets: ["127.0.0.1:$PORT"]}]
YML
  prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
    --web.listen-address="127.0.0.1:$PPORT" >"$WORK/prometheus.log" 2>&1 &
  PIDS+=($!)
  query() {
    curl -sf --get "http://127.0.0.1:$PPORT/api/v1/query" \
      --data-urlencode 'query=quantrel_requests_total{data_source="LIVE",kind="read"}' |
      python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
  }
  seen() { FIRST=$(query 2>/dev/null || true); [[ -n $FIRST ]]; }
  until_true 60 seen || { tail -5 "$WORK/prometheus.log"; fail "Prometheus has no sample"; }
  grown() { local v; v=$(query 2>/dev/null || true); [[ -n $v ]] && python3 -c "import sys; sys.exit(0 if float('$v') > float('$FIRST') else 1)"; }
  until_true 60 grown || fail "the request counter did not grow in Prometheus (first $FIRST)"
  echo "Prometheus saw quantrel_requests_total grow from $FIRST to $(query)" ;;
browser)
  dom=$(timeout 90 chromium --headless --no-sandbox --disable-gpu --virtual-time-budget=4000 \
        --dump-dom "$URL/" 2>/dev/null) || fail "chromium failed"
  for ds in TANK LIVE RECIPE SETPT EVENTS SYNCED; do
    grep -q "class=\"ds\">$ds<" <<<"$dom" || fail "the page does not show $ds"
  done
  moved=$(grep -o 'data-moved="[0-9]*"' <<<"$dom" | grep -o '[0-9]*' | head -1)
  [[ -n $moved && $moved -gt 0 ]] || fail "no figure moved on the page"
  grep -q 'class="moved"' <<<"$dom" || fail "no figure marked as moved"
  echo "the page shows every data source; $moved figures moved" ;;
*) fail "unknown mode $MODE" ;;
esac
