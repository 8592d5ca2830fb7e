#!/usr/bin/env bash
# The agent's CPU while idle with the counter cycle running: the program against the stand-in
# collector on loopback, its user and system time over 60 s from /proc/<pid>/stat, as a percent
# of one core; the wake-ups a second of each thread (its voluntary context switches, from
# /proc/<pid>/task/*/status) and the anonymous memory. Usage: bench/counter_idle.sh [build folder] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
seconds="${2:-60}"

home="$(mktemp -d -t korvex-idle.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KX_IDLE_KEEP:-}" ] && cp "$home/collector.out" "$KX_IDLE_KEEP"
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
[ -n "${KX_IDLE_PID_FILE:-}" ] && echo "$agent" >"$KX_IDLE_PID_FILE"
# Past the start-up: the first counter packs have been sent.
sleep 15
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$agent/stat"; }
hz="$(getconf CLK_TCK)"
# Nanoseconds on a CPU, all threads (finer than the clock ticks of /proc/<pid>/stat).
oncpu() { cat /proc/$agent/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d", n }'; }
# One line a thread: id, name, times it went to sleep and was woken (voluntary switches), times
# it was preempted, nanoseconds on a CPU.
wakes() {
  for t in /proc/$agent/task/*; do
    printf '%s %s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")" \
      "$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$t/status")" \
      "$(cut -d' ' -f1 "$t/schedstat")"
  done 2>/dev/null | sort
}
w0="$(wakes)"
c0="$(oncpu)"
t0="$(ticks)"
sleep "$seconds"
t1="$(ticks)"
c1="$(oncpu)"
w1="$(wakes)"
counters="$(grep -c 'CounterPack1' "$home/collector.out" || true)"
awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$seconds" -v c="$counters" -v ns="$((c1 - c0))" \
  'BEGIN { printf "agent CPU over %d s: %d ticks = %.3f %% of one core; %.3f %% by the threads\x27 run time (counter packs at the collector: %d)\n", s, d, d / hz / s * 100, ns / 1e9 / s * 100, c }'
join <(echo "$w0") <(echo "$w1") | awk -v s="$seconds" '
  { r = ($7 - $3) / s; p = ($8 - $4) / s; ms = ($9 - $5) / 1e6; total += r; pre += p
    if (r > 0 || p > 0) printf "  thread %-8s %-16s %6.2f wake-ups/s %6.2f preempted/s %7.2f ms on a CPU\n", $1, $2, r, p, ms }
  END { printf "thread wake-ups a second: %.2f (preempted: %.2f)\n", total, pre }' | sort -k4 -n -r
grep -E '^(RssAnon|RssFile|VmRSS)' "/proc/$agent/status"
