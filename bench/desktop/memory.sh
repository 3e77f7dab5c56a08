#!/usr/bin/env bash
# Idle memory of quarro against a bare WebKitGTK window in the same run (PSS summed over each program
# and its WebKit processes, alternating runs, medians), like for like: the bare window composites as
# quarro's does on this machine (off without a GPU, or as QUARRO_ACCELERATED_COMPOSITING says). Then
# opening a 2,000-message conversation in quarro's window (bench/desktop/open_long.mjs: time to the last row shown, web process growth).
# Usage: bench/desktop/memory.sh [runs] [opening runs]   (builds first; runs under Xvfb when there is no display)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
opening_runs=${2:-3}
if [ -z "${IN_BENCH_DISPLAY:-}" ]; then
  if [ -f build/build.ninja ]; then
    cmake --build build --target quarro bare_webkit_window >/dev/null
  else
    scripts/build >/dev/null
  fi
  if [ -z "${DISPLAY:-}" ]; then
    exec env IN_BENCH_DISPLAY=1 xvfb-run -a "$0" "$@"
  fi
fi

# Seconds from "page loaded" to the reading. Start-up's threads wait 5 s for more work before they end,
# and the page's first collections come after its first paints; by 10 s the program is idle.
settle=${SETTLE_SECONDS:-10}
place=$(mktemp -d /tmp/quarro-bench-XXXXXX)
trap 'rm -rf "$place"' EXIT

descendants() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}

# Prints "total web main" PSS in kB, and the web process's anonymous kB, of the program's tree.
measure() {
  local pid=$1 total=0 web=0 web_anon=0 main pss comm p
  main=$(awk '/^Pss:/ { print $2 }' /proc/"$pid"/smaps_rollup)
  for p in $(descendants "$pid"); do
    pss=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null) || continue
    total=$((total + pss))
    comm=$(cat /proc/"$p"/comm)
    if [[ $comm == WebKitWebProces* ]]; then
      web=$((web + pss))
      web_anon=$((web_anon + $(awk '/^Anonymous:/ { print $2 }' /proc/"$p"/smaps_rollup)))
    fi
  done
  echo "$total $web $main $web_anon"
}

# Starts the program on a fresh data folder, waits for its page and the settling time, measures.
idle_memory() {
  local out pid data reading
  out=$(mktemp "$place/out-XXXXXX")
  data=$(mktemp -d "$place/data-XXXXXX")
  # The web views keep their own data and caches in the throwaway place, not in the person's home.
  QUARRO_DATA_DIR="$data" XDG_DATA_HOME="$place/share" XDG_CACHE_HOME="$place/cache" "$@" >"$out" 2>/dev/null &
  pid=$!
  until grep -q "page loaded" "$out"; do
    kill -0 "$pid" 2>/dev/null || { echo "$1 ended before its page loaded" >&2; return 1; }
    sleep 0.05
  done
  sleep "$settle"
  reading=$(measure "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$out" "$data"
  echo "$reading"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
median_column() { awk -v c="$1" '{ print $c }' | median; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# One warm-up each (file cache, the first data folder), then alternating runs.
idle_memory build/bench/desktop/bare_webkit_window >/dev/null
idle_memory build/src/quarro --report-loaded >/dev/null
bare=() quarro=()
for _ in $(seq 1 "$runs"); do
  bare+=("$(idle_memory build/bench/desktop/bare_webkit_window)")
  quarro+=("$(idle_memory build/src/quarro --report-loaded)")
done
report() {
  local name=$1
  shift
  local readings total
  readings=$(printf '%s\n' "$@")
  total=$(median_column 1 <<<"$readings")
  echo "$name: all processes $(mb "$total") MB PSS (runs: $(awk '{ printf "%.0f ", $1 / 1024 }' <<<"$readings")MB);" \
    "web process $(mb "$(median_column 2 <<<"$readings")") MB PSS, $(mb "$(median_column 4 <<<"$readings")") MB anonymous;" \
    "main process $(mb "$(median_column 3 <<<"$readings")") MB PSS (medians)"
}
report "bare WebKitGTK window" "${bare[@]}"
report "quarro               " "${quarro[@]}"
bare_total=$(printf '%s\n' "${bare[@]}" | median_column 1)
quarro_total=$(printf '%s\n' "${quarro[@]}" | median_column 1)
awk -v q="$quarro_total" -v b="$bare_total" 'BEGIN { printf "idle memory quarro / bare: %.2f (goal 1.2)\n", q / b }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if ((opening_runs > 0)); then
  node bench/desktop/open_long.mjs "$opening_runs"
fi
