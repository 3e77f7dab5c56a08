#!/usr/bin/env bash
# Cold start to page loaded: quarro against a bare WebKitGTK window built in the same run.
# Usage: bench/desktop/cold_start.sh [runs]   (builds first; runs under Xvfb when there is no display)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-7}
if [ -z "${IN_BENCH_DISPLAY:-}" ]; then
  scripts/build >/dev/null
  if [ -z "${DISPLAY:-}" ]; then
    exec env IN_BENCH_DISPLAY=1 xvfb-run -a "$0" "$@"
  fi
fi

data=$(mktemp -d /tmp/quarro-bench-XXXXXX)
trap 'rm -rf "$data"' EXIT

# Milliseconds from spawning the program to its "page loaded" line.
time_to_load() {
  local out start end pid
  out=$(mktemp)
  start=$(date +%s%N)
  QUARRO_DATA_DIR="$data" "$@" >"$out" 2>/dev/null &
  pid=$!
  until grep -q "page loaded" "$out"; do
    kill -0 "$pid" 2>/dev/null || { echo "$1 ended before its page loaded" >&2; return 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# One warm-up each (file cache, the new data folder's database), then alternating runs.
time_to_load build/bench/desktop/bare_webkit_window >/dev/null
time_to_load build/src/quarro --report-loaded >/dev/null
bare=() quarro=()
for _ in $(seq 1 "$runs"); do
  bare+=("$(time_to_load build/bench/desktop/bare_webkit_window)")
  quarro+=("$(time_to_load build/src/quarro --report-loaded)")
done
bare_median=$(printf '%s\n' "${bare[@]}" | median)
quarro_median=$(printf '%s\n' "${quarro[@]}" | median)
echo "bare WebKitGTK window: ${bare[*]} ms (median $bare_median)"
echo "quarro:                ${quarro[*]} ms (median $quarro_median)"
awk -v q="$quarro_median" -v b="$bare_median" 'BEGIN { printf "ratio quarro / bare: %.2f\n", q / b }'
