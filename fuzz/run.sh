#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for the given number of
# seconds (default 30), starting from its seed corpus. Fails when any target meets a crash, leak,
# time-out or sanitizer report (the others still run); the input that showed it is left in
# build-fuzz/findings/<target>/.
#   fuzz/run.sh [seconds-per-target] [target...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${TARNWELL_FUZZ_BUILD:-$top/build-fuzz}
jobs=${TARNWELL_FUZZ_JOBS:-2}

# Every library is instrumented for coverage and checked by the sanitizers, not only the targets.
# The shared libraries (the store, the log library) link against the shared ASan runtime, as
# clang otherwise leaves them with undefined sanitizer symbols that --no-undefined refuses.
rt_dir="$(clang -print-resource-dir)/lib/linux"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -shared-libasan"
link="-shared-libasan -Wl,-rpath,$rt_dir"
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(ls "$top/fuzz/corpus")
fi

# The shared runtime comes after libstdc++, which libFuzzer pulls in first; that order is harmless
# here (libstdc++ defines no allocator symbols ASan must intercept).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets' temporary homes (datastore folders, the store) see thousands of file operations a
# second: on tmpfs where there is one.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
status=0
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  findings="$build/findings/$target"
  # The work corpus is kept between runs in the same build tree, so that longer runs build on
  # what shorter ones found; the seeds join it each time.
  mkdir -p "$work/corpus" "$findings"
  cp -r "$top/fuzz/corpus/$target/." "$work/corpus/"
  extra=()
  # CI passes a fixed seed so that a run explores the same inputs as the runs checked before it.
  [[ -n "${TARNWELL_FUZZ_SEED:-}" ]] && extra+=(-seed="$TARNWELL_FUZZ_SEED")
  [[ -f "$top/fuzz/dict/$target.dict" ]] && extra+=(-dict="$top/fuzz/dict/$target.dict")
  # The control server frees a connection's buffers on its own thread just after it closes the
  # socket, racing the leak check libFuzzer makes after each input; that target's leaks are
  # checked once at exit instead, after the server has joined every connection thread.
  [[ "$target" == control_stream ]] && extra+=(-detect_leaks=0)
  echo "== fuzz $target for ${seconds}s"
  # The work corpus grows in the build tree; the seeds in the repository stay as they are.
  if ! (cd "$work" && "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$findings/" "${extra[@]}" corpus >"$work/log" 2>&1); then
    echo "fuzz: $target FAILED; the input is in $findings/" >&2
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$work/log" >&2 || true
    tail -n 40 "$work/log" >&2
    status=1
    continue
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/log" | sed "s/^/  $target /"
done
exit "$status"
