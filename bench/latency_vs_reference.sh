#!/usr/bin/env bash
# Round-trip latency added by `kelmarion_mcp_inspector inspect cat` against
# the latency added by the reference line relay (../shared/bench/line_relay.cpp
# next to the repository: one write per line, nothing else done).
#
# kmi_latency_driver writes one tools/call line, waits for it to come back,
# and only then writes the next, timing each round trip. It does so straight
# through `cat`, through the reference relay wrapping `cat`, and through
# `inspect cat`, one after the other within each of RUNS rounds. Each run
# reports its median; the lowest median of each path counts. The latency a
# relay adds is its median less the median straight through `cat`; the ratio
# is inspect's added latency over the reference's (lower is better).
# Prints the table and writes it to OUT.
#
# Usage: bench/latency_vs_reference.sh [PROGRAM]
#   PROGRAM  the built program (default: build/default/kelmarion_mcp_inspector)
#   DRIVER   the built driver (default: build/default/bench/kmi_latency_driver)
#   ROUNDS   timed round trips per run (default 5000, after 500 untimed)
#   RUNS     runs per path (default 7)
#   OUT      where the table goes as well (default: build/latency_vs_reference.txt)
#   REFERENCE_SOURCE  the reference relay's source, for a checkout elsewhere
#            (default: ../shared/bench/line_relay.cpp from the repository root)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
driver="${DRIVER:-$build/bench/kmi_latency_driver}"
rounds="${ROUNDS:-5000}"
runs="${RUNS:-7}"
out="${OUT:-$here/build/latency_vs_reference.txt}"
reference_source="${REFERENCE_SOURCE:-$here/../shared/bench/line_relay.cpp}"

if [ ! -f "$reference_source" ]; then
  echo "latency_vs_reference: the reference relay $reference_source is missing" >&2
  exit 1
fi
for built in "$program" "$driver"; do
  if [ ! -x "$built" ]; then
    echo "latency_vs_reference: $built is not built (scripts/build default)" >&2
    exit 1
  fi
done

g++ -std=c++20 -O2 -pthread "$reference_source" -o "$work/line_relay"

# The median round trip in microseconds of one run through "$@".
median_us() {
  local report
  report="$(NO_COLOR=1 "$driver" 500 "$rounds" "$@")"
  awk '{ print $2 }' <<< "$report"
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

best_direct=""
best_reference=""
best_inspect=""
for ((run = 1; run <= runs; run++)); do
  best_direct="$(min "$(median_us cat)" "$best_direct")"
  best_reference="$(min "$(median_us "$work/line_relay" cat)" "$best_reference")"
  best_inspect="$(min "$(median_us "$program" inspect cat)" "$best_inspect")"
done

mkdir -p "$(dirname "$out")"
awk -v rounds="$rounds" -v runs="$runs" -v d="$best_direct" -v r="$best_reference" -v i="$best_inspect" 'BEGIN {
  printf "round trips of one tools/call line, one at a time: %d per run, lowest median of %d interleaved runs\n", rounds, runs
  printf "%-28s %12s %12s\n", "path", "median us", "added us"
  printf "%-28s %12.2f %12s\n", "cat alone", d, "-"
  printf "%-28s %12.2f %12.2f\n", "reference relay, cat", r, r - d
  printf "%-28s %12.2f %12.2f\n", "inspect cat", i, i - d
  if (r - d > 0) printf "ratio (inspect added / reference added): %.2fx (goal: at most 1.10x)\n", (i - d) / (r - d)
  else printf "ratio: the reference added no measurable latency\n"
}' > "$out"
cat "$out"
echo "(written to $out)"
