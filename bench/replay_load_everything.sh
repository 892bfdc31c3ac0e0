#!/usr/bin/env bash
# `replay load` against server-everything (npm, pinned in tests/interop):
# records a session of the MCP SDK client (tools/list, then echo and get-sum
# 20 times each) through `inspect --record`, then drives server-everything
# with it: at a fixed rate over SESSIONS servers, and at the recorded speed.
# Prints both reports.
#
# Usage: bench/replay_load_everything.sh [PROGRAM]
#   RATE      requests per second over all sessions (default 500)
#   SESSIONS  servers (default 2)
#   DURATION  how long to send at RATE (default 10s)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rate="${RATE:-500}"
sessions="${SESSIONS:-2}"
duration="${DURATION:-10s}"
server="$here/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js"

node "$here/bench/replay_record_client.mjs" "$program" "$work/trace.jsonl" 20

echo "\$ replay load trace.jsonl --sessions $sessions --rate $rate --duration $duration -- node server-everything"
"$program" replay load "$work/trace.jsonl" --sessions "$sessions" --rate "$rate" --duration "$duration" -- node "$server"
echo
echo "\$ replay load trace.jsonl --speed 1 -- node server-everything"
"$program" replay load "$work/trace.jsonl" --speed 1 -- node "$server"
