#!/usr/bin/env bash
# Account backup benchmark against the local fake service (not a test).
#
# A signed-in account of PHOTOS photos (default 10,000, uploaded over five
# years, so the photostream is walked in upload-date windows; every third
# private) in ALBUMS albums (default 40; every fourth photo is in two), one
# size each of IMAGE_BYTES bytes (default 8192), backed up once by
# search_driver, which signs in to the fake first (the out-of-band exchange)
# and signs every API request; the fake refuses unsigned ones. Printed:
#   - the API requests against the least possible: the photostream's pages,
#     the album list's pages and every album's pages at 500 a page, and how
#     many of them were signed;
#   - the files fetched, against the photos (each once);
#   - the bytes of the files on disk (each file counted once however many
#     names it has; album.json aside) against the photostream's own bytes:
#     the albums add none.
#
# With PACING=default the run keeps the default pacing (no page_wait), and
# its time is also printed against the least time the pacing rules allow for
# the requests it made (bench/least_pace.awk; target: at most 1.1).
#
# Usage: bench/account_backup.sh [build-dir]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
photos=${PHOTOS:-10000}
albums=${ALBUMS:-40}
bytes=${IMAGE_BYTES:-8192}

source "$root/bench/lib.sh"
need_tools "$build/fake_service" "$build/search_driver"
bench_workdir qb-bench-account

# The fake's consumer and the code its consent page shows
# (FakeOAuth in tests/support/fake_service.h).
start account "$build/fake_service" --no-compress --photos "$photos" --per-page 500 \
  --image-bytes "$bytes" --sizes o --account-albums "$albums" --require-signatures \
  --log "$work/requests.txt"
write_ini "$work/account.ini" "$port" "$work/down/" o=1 api=fake-consumer-key
sed -i '/^\[config\]$/a api_secret = fake consumer/secret+1' "$work/account.ini"
[[ ${PACING:-} == default ]] && sed -i '/^page_wait = /d' "$work/account.ini"
mkdir -p "$work/down"

t0=$(now_ns)
"$build/search_driver" --ini "$work/account.ini" --mode user --query me \
  --sign-in 123-456-789 --quiet 2>"$work/driver.txt" ||
  { echo "the backup reported errors: $(cat "$work/driver.txt")" >&2; exit 1; }
t1=$(now_ns)

stream="$work/down/fake_user"
[[ $(find "$stream" -maxdepth 1 -type f | wc -l) -eq $photos ]] ||
  { echo "the photostream holds $(find "$stream" -maxdepth 1 -type f | wc -l) files" >&2; exit 1; }

# The least possible: the fake's album sizes (photo k in album k mod A, every
# fourth also in the next one), each walked at 500 a page.
least=$(awk -v n="$photos" -v a="$albums" 'BEGIN {
  for (k = 0; k < n; k++) { size[k % a]++; if (k % 4 == 0 && a > 1) size[(k % a + 1) % a]++ }
  pages = int((n + 499) / 500) + int((a + 499) / 500)
  for (i = 0; i < a; i++) pages += int((size[i] + 499) / 500)
  print pages }')
api=$(grep -c '^/services/rest/' "$work/requests.txt")
signed=$(grep '^/services/rest/' "$work/requests.txt" | grep -c 'oauth_signature=' || true)
per_method=$(grep -oE '[?&]method=[a-zA-Z.]*' "$work/requests.txt" | cut -c2- | sort | uniq -c |
  awk '{printf "%s%s %d", sep, $2, $1; sep = ", "}')

fetched=$(grep -vc '^/services/' "$work/requests.txt" || true)
own=$(find "$stream" -maxdepth 1 -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
unique=$(find "$work/down" -type f ! -name album.json -printf '%i %s\n' | sort -u |
  awk '{s += $2} END {print s + 0}')
entries=$(find "$stream/albums" -mindepth 2 ! -name album.json | wc -l)
json_bytes=$(find "$stream/albums" -name album.json -printf '%s\n' | awk '{s += $1} END {print s + 0}')

printf 'account backup: %d photos in %d albums (%d album entries), %d ms\n' \
  "$photos" "$albums" "$entries" $(((t1 - t0) / 1000000))
printf 'API requests: %d against the least possible %d: ratio %.2f (%s); %d signed\n' \
  "$api" "$least" "$(awk -v a="$api" -v b="$least" 'BEGIN {print a / b}')" "$per_method" "$signed"
printf 'files fetched: %d for %d photos\n' "$fetched" "$photos"
printf 'bytes on disk: %d against the photostream'"'"'s own %d: ratio %.4f (album.json files: %d bytes)\n' \
  "$unique" "$own" "$(awk -v a="$unique" -v b="$own" 'BEGIN {print a / b}')" "$json_bytes"
if [[ ${PACING:-} == default ]]; then
  read -r _ least_s < <(awk -f "$root/bench/least_pace.awk" "$work/requests.txt")
  awk -v ms="$(((t1 - t0) / 1000000))" -v least="$least_s" 'BEGIN {
    printf "at the default pacing: %.1f s against the least the pacing allows, %d s: ratio %.3f (target <= 1.1)\n",
      ms / 1000, least, (least > 0 ? ms / 1000 / least : 0) }'
fi
