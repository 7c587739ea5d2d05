#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each
# for the given number of seconds on seeds made by make_corpus.sh.
# Usage: fuzz/run.sh SECONDS [TARGET...]
# A crash, leak, timeout or UB report fails the run; the input that caused it
# is left in fuzz/artifacts/<target>/ to be saved under regressions/.
set -euo pipefail
secs=${1:?usage: run.sh SECONDS [TARGET...]}
shift
cd "$(dirname "$0")/.."
# FUZZ_BUILD_DIR picks another build directory (default build-fuzz).
build=${FUZZ_BUILD_DIR:-build-fuzz}
# The fuzz option alone instruments only the targets' own sources; the
# sanitizer option and fuzzer-no-link extend ASan, UBSan and coverage
# feedback to the library and the front end, where the code under test is.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSERA_FUZZ=ON -DTESSERA_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
# FUZZ_JOBS limits the build on a shared machine.
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" >/dev/null
# Absolute paths: a target may change its working directory (the mtree
# reader's looks up names relative to it).
corpus=$(realpath -m "$build/corpus")
artifacts=$(realpath -m fuzz/artifacts)
fuzz/make_corpus.sh "$corpus" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzzer.cpp; do
    [ -f "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
status=0
for t in "${targets[@]}"; do
  mkdir -p "$corpus/$t" "$artifacts/$t"
  echo "fuzzing $t for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
      -max_len=262144 -print_final_stats=0 \
      -artifact_prefix="$artifacts/$t/" "$corpus/$t" >"$build/$t.log" 2>&1; then
    echo "FAILED: $t (log: $build/$t.log)"
    tail -n 40 "$build/$t.log"
    status=1
  fi
done
exit $status
