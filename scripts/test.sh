#!/usr/bin/env bash
# The test command: installs what a fresh machine lacks, builds, and runs every test twice:
# in the normal build, and in an AddressSanitizer + UndefinedBehaviorSanitizer build; then every
# fuzz target for a short bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
# The browser tests' npm packages (playwright-core), installed only when node_modules is missing.
tests/browser/npm-install.sh
jobs=$(nproc)

echo "== build (RelWithDebInfo, warnings are errors)"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=ON
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== build (ASan + UBSan)"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_TESTS=ON
echo "== tests under ASan + UBSan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== fuzz targets, a short bounded run each (clang, libFuzzer + ASan + UBSan)"
TARNWELL_FUZZ_SEED=${TARNWELL_FUZZ_SEED:-1} fuzz/run.sh "${TARNWELL_FUZZ_SECONDS:-20}"
