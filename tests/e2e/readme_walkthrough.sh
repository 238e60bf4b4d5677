#!/usr/bin/env bash
# Runs the "first ten minutes" block of the README literally, with the freshly built trelm first
# on PATH and a home directory of its own, so the README cannot drift from the program.
# Usage: readme_walkthrough.sh PATH-TO-TRELM PATH-TO-README
set -euo pipefail

trelm=$(realpath "$1")
readme=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/trelm-readme.XXXXXX")
export XDG_DATA_HOME="$work/data"
export HOME="$work/user"
mkdir -p "$HOME" "$work/bin" "$work/run"
ln -s "$trelm" "$work/bin/trelm"
export PATH="$work/bin:$PATH"
home="$XDG_DATA_HOME/trelm"

cleanup() {
  if [ -f "$home/connection.json" ]; then
    pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$home/connection.json")
    timeout 20 trelm stop >/dev/null 2>&1 || true
    if [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# The blocks between the markers, in their order, without their fence lines. The package example
# has markers of its own: it needs npm, and is left out (saying so) where npm is missing.
with_npm=1
if ! command -v npm >/dev/null 2>&1; then
  with_npm=0
  echo "npm is not installed: the README's package example is skipped"
fi
awk -v npm="$with_npm" '
  /<!-- walkthrough:begin -->/ { on = 1; next }
  /<!-- walkthrough-npm:begin -->/ { on = npm; next }
  /<!-- walkthrough(-npm)?:end -->/ { on = 0 }
  on && !/^```/' "$readme" > "$work/walkthrough.sh"
[ -s "$work/walkthrough.sh" ] || fail "no walk-through block in $readme"
grep -q '^trelm call workspace_run_task' "$work/walkthrough.sh" || fail "the walk-through runs no task"
grep -q '^trelm start' "$work/walkthrough.sh" || fail "the walk-through no longer starts the daemon"

cd "$work/run"
if ! bash -euo pipefail "$work/walkthrough.sh" > "$work/out.txt" 2> "$work/err.txt"; then
  cat "$work/out.txt" "$work/err.txt" >&2
  fail "the walk-through stopped"
fi

# What the walk-through claims, checked from the outside.
[ "$(cat feature-out/app.py)" = 'print("hello, world")' ] || fail "exported app.py: $(cat feature-out/app.py)"
[ "$(cat feature-out/NOTES.md)" = 'Say hello to the world.' ] || fail "exported NOTES.md"
grep -q '"reference": "refs/trelm/commits/feature/' "$work/out.txt" || fail "no commit reference in the output"
grep -q '^+print("hello, world")$' "$work/out.txt" || fail "the diff does not show the edit"
grep -q '"path": "NOTES.md"' "$work/out.txt" || fail "status does not list NOTES.md"
grep -q '"path": "app.py"' "$work/out.txt" || fail "the search found nothing"
# The task ran in a temporary copy, printed the file it edited and reported it; the edit came
# back by import, and the copy is gone.
grep -q '"stdout": "print(\\"Hello, World\\")\\n"' "$work/out.txt" || fail "the task's output is not shown"
grep -q '"source_changes": \[' "$work/out.txt" || fail "the task's source_changes are not shown"
grep -qx 'print("Hello, World")' "$work/out.txt" || fail "the task's edit was not imported"
[ -z "$(ls -A "$home/temporary" 2>/dev/null)" ] || fail "a temporary copy was left behind: $(ls "$home/temporary")"
if [ "$with_npm" = 1 ]; then
  grep -q 'tests pass' "$work/out.txt" || fail "the npm script did not run"
  [ "$(jq -r .success test.json)" = true ] || fail "the npm test run failed"
fi
# trelm left the repository on disk alone: main still has its one commit and the work tree is
# clean; the only other branch is the one the walk-through fetched itself.
[ "$(git -C demo rev-list --count main)" = 1 ] || fail "the source repository gained commits"
[ "$(git -C demo symbolic-ref HEAD)" = refs/heads/main ] || fail "the source repository's HEAD moved"
[ -z "$(git -C demo status --porcelain)" ] || fail "the source repository was changed"
[ "$(git -C demo for-each-ref --format='%(refname)' refs/heads)" = "$(printf 'refs/heads/greet\nrefs/heads/main')" ] ||
  fail "branches of the source repository: $(git -C demo for-each-ref --format='%(refname)' refs/heads)"
# The fetched branch is the commit of workspace_commit: its only parent is the workspace's base
# commit, and its files are the workspace's files at the committed revision (exported above).
commit=$(grep -o '"commit": "[0-9a-f]\{40\}"' "$work/out.txt" | head -n 1 | cut -d '"' -f 4)
[ "$(git -C demo rev-parse greet)" = "$commit" ] || fail "greet is not the commit of workspace_commit ($commit)"
base=$(jq -r .base_commit run.json)
[ "$(git -C demo rev-list --parents -n 1 greet)" = "$commit $base" ] || fail "greet's parents are not the base commit $base"
mkdir "$work/greet"
git -C demo archive greet | tar -x -C "$work/greet"
diff -r --exclude=.trelm-managed.json "$work/greet" feature-out >&2 || fail "greet's files are not the workspace's"
# The walk-through ends with stop: nothing answers any more.
if trelm call health >/dev/null 2>&1; then fail "the daemon still answers after stop"; fi
echo "README walk-through passed ($(wc -l < "$work/walkthrough.sh") lines)"
