#!/usr/bin/env bash
# What reading one page answer costs in memory, run by hand (never by CI).
# Usage: bench/page_answer.sh [BUILD_DIR]   (default: build)
# Prints, as medians of RUNS runs (default 5), for a real-shaped page of 500
# photos and for a compression bomb (a gzip body of about 125 KB that
# expands to 128 MiB): the peak resident set of the reading process, and its
# growth over the answer's own expanded bytes (target for the bomb: refused,
# peak under 64 MiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
driver=$build/bench/page_answer_bench
runs=${RUNS:-5}
[[ -x $driver ]] || { echo "build the page_answer_bench target first ($driver)" >&2; exit 1; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for mode in page bomb; do
  peaks=() growths=() last=
  for _ in $(seq 1 "$runs"); do
    last=$("$driver" "$mode")
    peaks+=("$(sed -E 's/.* ([0-9]+) KiB at peak.*/\1/' <<<"$last")")
    growths+=("$(sed -E 's/.*growth ([0-9.]+) x.*/\1/' <<<"$last")")
  done
  echo "$last"
  echo "$mode: median peak $(printf '%s\n' "${peaks[@]}" | median) KiB," \
    "median growth $(printf '%s\n' "${growths[@]}" | median) x the answer's expanded bytes"
done
