# Sourced by the set-up scripts: installs the Debian packages named that are
# not installed yet, with one apt-get update and one apt-get install, and
# nothing when every one is there (then it only asks dpkg, within a second).
#
#   kmi_install_missing WHO PACKAGE...
#
# WHO prefixes the one line it prints. Node.js may come from Debian or from
# another source, so the pseudo-packages `nodejs` and `npm` count as installed
# when their commands are on the path.

kmi_install_missing() {
  local who="$1"
  shift
  local missing=() p
  for p in "$@"; do
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "$who: installing ${missing[*]}" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the program needs, and nothing more: the compiler and build
# tools, the libraries' headers, and llhttp's C sources (node-llhttp, which
# brings Node.js with it; Debian ships those sources in no other package).
kmi_build_packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libasio-dev libssl-dev uuid-dev libfmt-dev
  libsimdjson-dev node-llhttp
)

# What the tests and benchmarks need beyond that: the test and benchmark
# libraries, the peers and yardsticks the end-to-end tests and bench/ scripts
# start (nginx, wrk, hyperfine, jq, GNU time, openssl, tmux, chromium), and
# Node.js with npm for the pinned MCP peers in tests/interop.
kmi_test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine wrk nginx jq time openssl
  tmux
  chromium
  nodejs npm
)
