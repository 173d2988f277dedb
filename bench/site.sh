#!/usr/bin/env bash
# The browsable copy's figures, each beside its reference in the same go:
#   - building the site of a 50,000-photo backup (small images);
#   - the re-run after 10 new photos, against the least work a re-run must
#     do (the same re-run with nothing new: every sidecar read, nothing
#     written), with the files it wrote;
#   - thumbnails per second against vipsthumbnail over the same files, with
#     as many processes as the site has threads, and one against one
#     (medians of 3);
#   - search of the 50,000 photos in headless Chromium (bench/site_search.py).
# Run by hand on a quiet machine; never part of CI.
# Usage: bench/site.sh [build-dir] [photos]   (default: build/, 50000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
photos=${2:-50000}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
ninja -C "$build" site_fixture bench/site_bench >/dev/null
bench_workdir qb-site-bench
threads=$(($(nproc) < 8 ? $(nproc) : 8))

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

"$build/site_fixture" synthetic "$work/backup" "$photos"
read -r full written images shown < <("$build/bench/site_bench" build "$work/backup")
printf 'whole build: %d photos, %s s (%.0f photos/s), %d files written, %d images\n' \
  "$shown" "$full" "$(echo "$shown / $full" | bc -l)" "$written" "$images"

read -r idle idle_written _ _ < <("$build/bench/site_bench" build "$work/backup")
"$build/site_fixture" synthetic "$work/backup" 10 $((100001 + photos))
read -r rerun rerun_written rerun_images _ < <("$build/bench/site_bench" build "$work/backup")
printf 're-run after 10 new photos: %s s, %d files written (%d images); nothing new: %s s, %d written; ratio %.2f\n' \
  "$rerun" "$rerun_written" "$rerun_images" "$idle" "$idle_written" "$(echo "$rerun / $idle" | bc -l)"

# Thumbnails from larger images, where shrink-on-load matters: with as many
# threads as the site uses against as many vipsthumbnail processes, and one
# against one.
"$build/site_fixture" jpegs "$work/big" 600 1600 1200
for lanes in "$threads" 1; do
  ours=() theirs=()
  for _ in 1 2 3; do
    rm -rf "$work/t1" "$work/t2" && mkdir -p "$work/t2"
    ours+=("$("$build/bench/site_bench" thumbs "$work/big" "$work/t1" "$lanes" | cut -d' ' -f1)")
    start=$(date +%s.%N)
    find "$work/big" -name '*.jpg' -print0 |
      xargs -0 -n $((600 / lanes)) -P "$lanes" vipsthumbnail -s 240 -o "$work/t2/%s.jpg[Q=82,strip]"
    theirs+=("$(echo "$(date +%s.%N) - $start" | bc -l)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  printf 'thumbnails of 600 1600x1200 JPEGs, %d thread(s): %.0f/s; vipsthumbnail, %d process(es): %.0f/s; time ratio %.2f\n' \
    "$lanes" "$(echo "600 / $o" | bc -l)" "$lanes" "$(echo "600 / $t" | bc -l)" "$(echo "$o / $t" | bc -l)"
done

/usr/bin/python3 "$root/bench/site_search.py" "$work/backup"
