#!/usr/bin/env bash
# Generates the benchmark repository (small by default; the generator's full size with
# TRELM_E2E_SCALE=full) and runs an MCP SDK client against it on a fresh home.
# Usage: run_with_repo.sh PATH-TO-TRELM CLIENT.mjs [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
trelm=$(realpath "$1")
client=$(realpath "$2")
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/trelm-e2e-repo.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "${TRELM_E2E_SCALE:-small}" = full ]; then
  sizes=()
else
  sizes=(--files 400 --commits 40)
fi
python3 "$source_dir/bench/make-bench-repo" "$work/repo" --seed "${TRELM_E2E_SEED:-7}" "${sizes[@]}" --worktree >&2
bash "$source_dir/tests/interop/mcp_sdk_run.sh" "$trelm" "$client" "$work/repo" "${TRELM_E2E_SEED:-7}" "$@"
