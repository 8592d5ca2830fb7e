#!/usr/bin/env bash
# The agent's CPU while idle with the counter cycle running: the program against the stand-in
# collector on loopback, its user and system time over 60 s from /proc/<pid>/stat, as a percent
# of one core. Usage: bench/counter_idle.sh [build folder] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
seconds="${2:-60}"

home="$(mktemp -d -t korvex-idle.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

"$build/test/support/kx_standin_collector" --port 0 >"$home/collector.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q '^listening on ' "$home/collector.out" && break
  sleep 0.1
done
accesskey="$(sed -n 's/^accesskey=//p' "$home/collector.out")"
port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$home/collector.out")"
cat >"$home/korvex.conf" <<CONF
accesskey=$accesskey
korvex.server.host=127.0.0.1
korvex.server.port=$port
cloud_metadata_address=127.0.0.1:1
CONF

KORVEX_HOME="$home" "$build/src/main/program/korvex" >/dev/null 2>&1 &
agent=$!
pids+=($agent)
# Past the start-up: the first counter packs have been sent.
sleep 15
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$agent/stat"; }
hz="$(getconf CLK_TCK)"
t0="$(ticks)"
sleep "$seconds"
t1="$(ticks)"
counters="$(grep -c 'COUNTER' "$home/collector.out" || true)"
awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$seconds" -v c="$counters" \
  'BEGIN { printf "agent CPU over %d s: %d ticks = %.3f %% of one core (collector lines naming counter packs: %d)\n", s, d, d / hz / s * 100, c }'
