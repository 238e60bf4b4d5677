#!/usr/bin/env bash
# Installs what trelm needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan) and runs the whole test suite with ctest.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps
jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELM_SANITIZE=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/asan
ctest --output-on-failure -j "$jobs" --timeout 900 "$@"
