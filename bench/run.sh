#!/usr/bin/env bash
# Builds the Release configuration and compares stowel with GNU tar.
# Usage: bench/run.sh [--rounds N] [--only small|large|gzip|xar|ar|mtree|compress|iso|zip|cpio|hostile|xattr|threads|parallel] ...
# Generated workloads live in $BENCH_WORK (default bench/work); they take
# about 2 GiB and are kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSERA_TESTS=OFF >/dev/null
cmake --build build-bench --target stowel pellam -j"${BENCH_JOBS:-4}" >/dev/null
exec python3 bench/run.py --stowel build-bench/stowel --pellam build-bench/pellam \
  --work "${BENCH_WORK:-bench/work}" "$@"
