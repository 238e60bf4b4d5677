#!/usr/bin/env bash
# Installs what trelm needs, builds it (Release, build/release) and runs it with the given
# arguments, e.g. ./run.sh start or ./run.sh mcp. Build output goes to standard error so that
# trelm's own standard output (JSON, MCP) stays clean.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELM_BUILD_TESTS=OFF >&2
cmake --build build/release --target trelm >&2
exec build/release/trelm "$@"
