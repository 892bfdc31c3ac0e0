# Sourced first by the end-to-end benchmark scripts, for what each of them
# begins with:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
#
# Sets strict mode and
#   here      the checkout's root
#   build     the build whose binaries are timed: BUILD, else build/default
#   program   the program timed: the script's first argument, else PROGRAM,
#             else the build's kelmarion_mcp_inspector
#   work      a scratch directory, removed when the script exits (a script
#             that sets a trap of its own on EXIT removes it there)
# and defines bench_need and bench_result below.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/default}"
program="${1:-${PROGRAM:-$build/kelmarion_mcp_inspector}}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Stops the script, naming the script that installs it, unless every one of
# the commands named is on the path.
bench_need() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$(basename "$0"): $tool is missing (scripts/setup-test-deps installs it)" >&2
      exit 1
    fi
  done
}

# Copies standard input to standard output and to the file `$1`, making its
# folder first: the table a script prints is also its result file.
bench_result() {
  mkdir -p "$(dirname "$1")"
  tee "$1"
}
