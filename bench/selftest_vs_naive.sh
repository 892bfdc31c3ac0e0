#!/usr/bin/env bash
# The self-test's timed loop (build and push 10,000 synthetic frames) against
# the same loop written the plain way, the reference selftest_naive.cpp
# (fmt for the id, strftime for the time stamp, a shared_mutex per slot,
# nlohmann values built from initializer lists). Both print the time of the
# loop alone: the program in its "Processed 10,000 MCP frames in …" line, the
# reference as "N ms". Runs them in turn, RUNS times each, and takes the best
# of each; prints the ratio and writes the figures to OUT.
#
# Usage: bench/selftest_vs_naive.sh [PROGRAM]
#   PROGRAM    the built program (default: build/default/kelmarion_mcp_inspector)
#   REFERENCE  the reference source (default: /work/shared/bench/selftest_naive.cpp)
#   RUNS       runs of each, the fastest counts (default 31)
#   OUT        the results file (default: bench/results/selftest_vs_naive.txt)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
reference="${REFERENCE:-/work/shared/bench/selftest_naive.cpp}"
runs="${RUNS:-31}"
out="${OUT:-$here/bench/results/selftest_vs_naive.txt}"

g++ -std=c++20 -O2 "$reference" -lfmt -o "$work/selftest_naive"

# The program's loop time in milliseconds, from its own report.
program_ms() {
  NO_COLOR=1 CLICOLOR_FORCE= "$program" test |
    sed -n 's/^  \[+\] Processed 10,000 MCP frames in //p' |
    awk '{
      if (sub(/ms$/, "")) print $0;
      else if (sub(/µs$/, "")) print $0 / 1000;
      else if (sub(/ns$/, "")) print $0 / 1000000;
      else if (sub(/s$/, "")) print $0 * 1000;
    }'
}

reference_ms() { "$work/selftest_naive" | awk '{ print $1 }'; }

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

best_program=""
best_reference=""
for ((run = 1; run <= runs; run++)); do
  best_program="$(min "$(program_ms)" "$best_program")"
  best_reference="$(min "$(reference_ms)" "$best_reference")"
done
ratio="$(awk -v p="$best_program" -v r="$best_reference" 'BEGIN { printf "%.3f", p / r }')"

mkdir -p "$(dirname "$out")"
{
  echo "self-test loop, 10,000 frames built and pushed, best of $runs runs each, interleaved"
  echo "date:      $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit:    $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "cpu:       $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "program:   $best_program ms   ($program test)"
  echo "reference: $best_reference ms   (selftest_naive.cpp, g++ -O2)"
  echo "ratio:     $ratio   (program / reference; lower is better)"
} | bench_result "$out"
