#!/bin/sh
# `vesk serve --stdio` timed with the MCP SDK client, next to the same client calling the echo tool
# of the reference server @modelcontextprotocol/server-everything over stdio.
#
# Starts `vesk daemon` on a scratch data folder (no hux, no HTTP front, no model). vesk_context
# makes the trip client -> stdio -> socket -> daemon -> back once per call; vesk_recall twice (the
# snapshot, then the recall).
#   bench/serve_stdio.sh [build folder, default build]     CALLS=500 by default
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
vesk=$(cd "$build" && pwd)/vesk
interop="$here/../tests/interop"
[ -x "$vesk" ] || { echo "no vesk program in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is not installed" >&2; exit 1; }
[ -d "$interop/node_modules/@modelcontextprotocol/sdk" ] || { echo "run npm ci in tests/interop" >&2; exit 1; }

home=$(mktemp -d)
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$home"' EXIT
export VESK_HOME="$home/vesk" VESK_HUX=/nonexistent/hux VESK_SERVE_ADDR=off \
       VESK_AGENT=llm VESK_LLM_BASE_URL=http://127.0.0.1:9/v1
"$vesk" daemon 2>"$home/daemon.log" &
daemon=$!
while ! grep -q "veskd listening on" "$home/daemon.log" 2>/dev/null; do sleep 0.05; done

node "$here/serve_stdio.mjs" vesk_context '{}' "$vesk" serve --stdio
node "$here/serve_stdio.mjs" vesk_recall '{"query":"what is on my screen"}' "$vesk" serve --stdio
node "$here/serve_stdio.mjs" echo '{"message":"hi"}' \
  node "$interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js" stdio
