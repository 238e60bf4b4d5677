#!/usr/bin/env bash
# Runs a Node.js client of the official MCP TypeScript SDK against the real `trelm mcp` on a fresh
# home: the SDK is installed from the npm registry once into a cache folder shared by the tests
# of one build (under a lock), the client is copied beside it and run as
#   node CLIENT.mjs PATH-TO-TRELM HOME [ARGS...]
# Skipped (exit 77) only when the registry cannot be reached and the SDK is not cached yet.
# Usage: mcp_sdk_run.sh PATH-TO-TRELM CLIENT.mjs [ARGS...]
# Environment: TRELM_MCP_CLIENT_TIMEOUT (seconds, default 120), TRELM_MCP_SDK_CACHE (folder).
set -euo pipefail

SDK_VERSION=1.32.2
trelm=$(realpath "$1")
client=$(realpath "$2")
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/trelm-mcp-client.XXXXXX")
home="$work/home"
cache=${TRELM_MCP_SDK_CACHE:-${TMPDIR:-/tmp}/trelm-mcp-sdk-$SDK_VERSION-$(id -u)}

stop_daemon() {
  # A client may have launched (and relaunched) daemons for this home: stop the one that
  # answers, and make sure it is gone.
  if [ -f "$home/connection.json" ]; then
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$home/connection.json")
    timeout 20 "$trelm" --home "$home" stop >/dev/null 2>&1 || true
    if [ -n "${pid:-}" ]; then
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
  fi
}
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$cache/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
    cd "$cache"
    printf '{"private":true,"type":"module"}\n' > package.json
    # Without the registry there is nothing to test against: skip rather than fail.
    if ! timeout 60 npm ping --loglevel=error >/dev/null 2>&1; then
      echo "SKIPPED: the npm registry cannot be reached" >&2
      exit 77
    fi
    # Package scripts are never run: nothing downloaded executes except the SDK code imported by
    # the clients.
    installed=0
    for attempt in 1 2 3; do
      if timeout 240 npm install --no-audit --no-fund --ignore-scripts --loglevel=error \
          "@modelcontextprotocol/sdk@$SDK_VERSION" >&2; then
        installed=1
        break
      fi
      echo "npm install failed (attempt $attempt)" >&2
      sleep $((attempt * 5))
    done
    [ "$installed" = 1 ] || { echo "could not install @modelcontextprotocol/sdk@$SDK_VERSION" >&2; exit 1; }
  fi
) 9>"$cache.lock"

# The client lives beside the SDK so that its imports resolve there.
mkdir -p "$cache/clients"
copy="$cache/clients/$(basename "$client" .mjs)-$$.mjs"
cp "$client" "$copy"
status=0
timeout "${TRELM_MCP_CLIENT_TIMEOUT:-120}" node "$copy" "$trelm" "$home" "$@" || status=$?
rm -f "$copy"
exit "$status"
