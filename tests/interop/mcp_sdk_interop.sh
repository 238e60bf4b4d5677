#!/usr/bin/env bash
# Installs the official MCP TypeScript SDK into a temporary folder and runs mcp_sdk_client.mjs,
# which starts `trelm mcp` through the SDK's stdio client transport on a fresh home.
# Usage: mcp_sdk_interop.sh PATH-TO-TRELM
set -euo pipefail

SDK_VERSION=1.32.2
trelm=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trelm-mcp-interop.XXXXXX")
home="$work/home"

cleanup() {
  # The bridge may have launched a daemon for this home: stop it, and make sure it is gone.
  if [ -f "$home/connection.json" ]; then
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$home/connection.json")
    timeout 20 "$trelm" --home "$home" stop >/dev/null 2>&1 || true
    if [ -n "${pid:-}" ]; then
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/client"
cp "$here/mcp_sdk_client.mjs" "$work/client/"
cd "$work/client"
printf '{"private":true,"type":"module"}\n' > package.json

# Without the registry there is nothing to test against: skip rather than fail.
if ! timeout 60 npm ping --loglevel=error >/dev/null 2>&1; then
  echo "SKIPPED: the npm registry cannot be reached" >&2
  exit 77
fi
# Package scripts are never run: nothing downloaded executes except the SDK code imported below.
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

timeout 120 node mcp_sdk_client.mjs "$trelm" "$home"
