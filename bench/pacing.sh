#!/usr/bin/env bash
# Pacing benchmark against the local fake service (not a test).
#
# One search of PHOTOS photos (default 500) on one result page, every
# VIDEO_EVERY-th of them a video (default 5: 100 videos), one small size
# each, run by search_driver at the default pacing (no page_wait). Each
# video costs API look-ups beside the page itself. Printed: the API calls the
# run made, its time, and the least time the pacing rules allow for those
# calls (bench/least_pace.awk: at most 60 calls in any minute and 3,600 in
# any hour; 5 s between the pages of one listing), with the ratio (target:
# at most 1.1); and the
# least time the old rule (every call 5 s after the one before) allowed for
# the same calls, with how many times faster the run was (target: at least 5).
#
# Usage: bench/pacing.sh [build-dir]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
photos=${PHOTOS:-500}
video_every=${VIDEO_EVERY:-5}

source "$root/bench/lib.sh"
need_tools "$build/fake_service" "$build/search_driver"
bench_workdir qb-bench-pacing

start pace "$build/fake_service" --no-compress --photos "$photos" --per-page 500 \
  --image-bytes 8192 --sizes o --video-every "$video_every" --log "$work/requests.txt"
write_ini "$work/pace.ini" "$port" "$work/down/" o=1
# The default pacing: no page_wait at all.
sed -i '/^page_wait = /d' "$work/pace.ini"
mkdir -p "$work/down"

t0=$(date +%s%N)
"$build/search_driver" --ini "$work/pace.ini" --query bench --quiet 2>/dev/null
t1=$(date +%s%N)

# API calls: every request to the REST endpoint, pages and look-ups alike.
calls=$(grep -c 'services/rest' "$work/requests.txt" || true)
pages=$(grep 'services/rest' "$work/requests.txt" | grep -c 'method=flickr.photos.search' || true)
files=$(find "$work/down" -type f | wc -l)
read -r _ least < <(awk -f "$root/bench/least_pace.awk" "$work/requests.txt")
awk -v ms="$(((t1 - t0) / 1000000))" -v calls="$calls" -v pages="$pages" -v files="$files" \
  -v least="$least" '
  BEGIN {
    old = (calls - 1) * 5
    run = ms / 1000
    printf "search of %d files, %d API calls (%d result pages): %.1f s\n", files, calls, pages, run
    printf "  least time the pacing allows for those calls: %d s; ratio %.3f (target <= 1.1)\n", least, (least > 0 ? run / least : 0)
    printf "  the old rule (5 s between any two calls) needed at least %d s: %.1f times faster (target >= 5)\n", old, old / run
  }'
