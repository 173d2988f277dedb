#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in build-fuzz/
# and runs each for SECONDS (default 600), QUILLABY_FUZZ_PARALLEL at a time
# (default 2). New corpus entries go to fuzz-out/corpus/<target>; crashing
# inputs are copied to tests/fuzz_regressions/<target>/ so the normal test
# suite replays them. Exits with 1 when any target crashed (a sanitizer
# finding, a time-out or running out of memory on an input), after every
# target has had its time, so CI fails on it.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(answer settings intake geocoder)
parallel=${QUILLABY_FUZZ_PARALLEL:-2}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLABY_FUZZ=ON -DQUILLABY_WERROR=ON -DBUILD_TESTING=OFF \
  -DQUILLABY_BUILD_WINDOW=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)"

run_one() {
  local t=$1
  local out="$root/fuzz-out/$t"
  # Crashes of an earlier run were copied to tests/fuzz_regressions already.
  rm -rf "$out/crashes"
  mkdir -p "$out/corpus" "$out/crashes"
  # Standard output is closed (-close_fd_mask=1): the intake's debug lines
  # would only slow the run down.
  local status=0
  "$root/build-fuzz/fuzz/fuzz_$t" "$out/corpus" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -close_fd_mask=1 -artifact_prefix="$out/crashes/" >"$out/log.txt" 2>&1 || status=$?
  local stats
  stats=$(grep -E '^(#[0-9]+|Done)' "$out/log.txt" | tail -n 1 || true)
  local crashes
  crashes=$(find "$out/crashes" -type f | wc -l)
  echo "$t: $stats; crashing inputs: $crashes; exit status $status"
  if ((crashes > 0)); then
    mkdir -p "$root/tests/fuzz_regressions/$t"
    cp "$out/crashes/"* "$root/tests/fuzz_regressions/$t/"
  fi
  if ((status != 0 || crashes > 0)); then
    # What the sanitizer or libFuzzer said, for the CI log.
    tail -n 60 "$out/log.txt" | sed "s/^/$t: /"
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
