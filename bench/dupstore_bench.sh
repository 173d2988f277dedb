#!/usr/bin/env bash
# Duplicate store benchmark, run by hand (never by CI).
# Usage: bench/dupstore_bench.sh [BUILD_DIR]   (default: build)
# Prints, in one go:
#  - md5_of_file over a 1 GiB file of random data against md5sum on the same
#    file: medians of alternated runs on a warm page cache, and their ratio
#    (target: at most 1.2);
#  - the median time of one duplicate check against a store of 1,000,000
#    digests, with the shipped index on hash (target: under 1 ms) and without.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
driver=$build/bench/dupstore_bench
runs=${RUNS:-5}
rows=${ROWS:-1000000}
checks=${CHECKS:-200}
[[ -x $driver ]] || { echo "build the dupstore_bench target first ($driver)" >&2; exit 1; }

work=$(mktemp -d /tmp/qb_dupstore_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
big=$work/big.bin

echo "creating 1 GiB of random data in $big"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$big"
cat "$big" >/dev/null # warm the page cache

now() { date +%s%N; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

ours=() ref=()
want=$(md5sum -- "$big" | cut -c1-32)
got=$("$driver" hash "$big")
[[ $got == "$want" ]] || { echo "digests differ: md5_of_file $got, md5sum $want" >&2; exit 1; }
for ((i = 0; i < runs; i++)); do
  t0=$(now); "$driver" hash "$big" >/dev/null; t1=$(now)
  md5sum -- "$big" >/dev/null; t2=$(now)
  ours+=($((t1 - t0))) ref+=($((t2 - t1)))
done
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_ref=$(printf '%s\n' "${ref[@]}" | median)
rm -f "$big"
awk -v o="$m_ours" -v r="$m_ref" -v n="$runs" 'BEGIN {
  printf "md5_of_file 1 GiB: median %.3f s; md5sum: median %.3f s; ratio %.3f (target <= 1.2; %d runs each)\n",
         o / 1e9, r / 1e9, o / r, n }'

# A check of an absent digest stores it, and that commit waits for the disk
# to flush; the lookup itself is what the index serves. So the checks run
# twice: against a store on disk, and against one in memory-backed /dev/shm
# where a flush costs nothing, which leaves the lookup and the open.
lookup() { # DIR LABEL
  "$driver" lookup "$1" "$rows" "$checks" | awk -v label="$2" '
    { v[$1] = $2 }
    END {
      printf "duplicate check, %d digests, %s, with index:    absent %.3f ms, present %.3f ms (target < 1 ms)\n",
             v["store_rows"], label, v["indexed_absent_ms"], v["indexed_present_ms"]
      printf "duplicate check, %d digests, %s, without index: absent %.3f ms, present %.3f ms\n",
             v["store_rows"], label, v["plain_absent_ms"], v["plain_present_ms"]
      printf "without index / with index, %s: absent %.1fx, present %.1fx\n", label,
             v["plain_absent_ms"] / v["indexed_absent_ms"], v["plain_present_ms"] / v["indexed_present_ms"]
    }'
}
echo "building stores of $rows digests"
lookup "$work" "store on disk ($(dirname "$work"))"
if [[ -d /dev/shm && -w /dev/shm ]]; then
  shm=$(mktemp -d /dev/shm/qb_dupstore_bench.XXXXXX)
  trap 'rm -rf "$work" "$shm"' EXIT
  lookup "$shm" "store in /dev/shm"
fi
