#!/usr/bin/env bash
# Search-and-download benchmark against the local fake service (not a test).
#
# 1. One search whose single page holds 500 photos of 200 KB each (url_o
#    only, page_wait 0), run by search_driver, against one curl invocation
#    fetching the same 500 addresses over one connection; the two runs
#    alternate, and the ratio of the medians is printed (target: at most 1.10).
# 2. The same search again with every file already saved (500 skips).
# 3. The peak memory (maximum resident set) of a search saving one 1 GiB
#    image (target: under 64 MiB), with curl's for reference.
# 4. The start of the command-line program (quillaby-cli --version, ten in a
#    row) against curl --version's: what every run pays before its first
#    request, the libraries it loads included.
#
# Usage: bench/search_download.sh [build-dir]   (default: build/)
# RUNS=N sets the number of timed runs of each side (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed" >&2; exit 2; }

source "$root/bench/lib.sh"
need_tools "$build/fake_service" "$build/search_driver"
bench_workdir qb-bench-search

# ---- 1. 500 photos of 200 KB
start many "$build/fake_service" --no-compress --photos 500 --per-page 500 --image-bytes 204800 --sizes o --urls "$work/urls.txt"
many_port=$port
write_ini "$work/many.ini" "$many_port" "$work/q/" o=1
grep '/img/' "$work/urls.txt" >"$work/o_urls.txt"
n_urls=$(wc -l <"$work/o_urls.txt")
{
  i=0
  while read -r u; do
    i=$((i + 1))
    echo "url = \"$u\""
    echo "output = \"$work/c/$i.jpg\""
  done <"$work/o_urls.txt"
} >"$work/curl.cfg"

ours=()
theirs=()
run_ours() {
  rm -rf "$work/q" && mkdir -p "$work/q"
  local t0 t1
  t0=$(now_ns)
  "$build/search_driver" --ini "$work/many.ini" --query bench --quiet 2>/dev/null
  t1=$(now_ns)
  [[ $(count_files "$work/q") -eq 500 ]] || { echo "search saved $(count_files "$work/q") files" >&2; exit 1; }
  ours+=($((t1 - t0)))
}
run_curl() {
  rm -rf "$work/c" && mkdir -p "$work/c"
  local t0 t1
  t0=$(now_ns)
  curl -s -K "$work/curl.cfg"
  t1=$(now_ns)
  [[ $(count_files "$work/c") -eq 500 ]] || { echo "curl saved $(count_files "$work/c") files" >&2; exit 1; }
  theirs+=($((t1 - t0)))
}
wgets=()
run_wget() {
  rm -rf "$work/w" && mkdir -p "$work/w"
  local t0 t1
  t0=$(now_ns)
  wget -q -i "$work/o_urls.txt" -P "$work/w"
  t1=$(now_ns)
  [[ $(count_files "$work/w") -eq 500 ]] || { echo "wget saved $(count_files "$work/w") files" >&2; exit 1; }
  wgets+=($((t1 - t0)))
}
run_ours >/dev/null
run_curl >/dev/null # warm-up, not counted
run_wget >/dev/null
ours=()
theirs=()
wgets=()
for r in $(seq 1 "$runs"); do
  if ((r % 2)); then run_ours; run_curl; run_wget; else run_wget; run_curl; run_ours; fi
done
ours_ms=$(printf '%s\n' "${ours[@]}" | median | awk '{printf "%.1f", $1 / 1e6}')
curl_ms=$(printf '%s\n' "${theirs[@]}" | median | awk '{printf "%.1f", $1 / 1e6}')
echo "search of 500 photos x 200 KB ($n_urls files, $runs runs each, medians):"
wget_ms=$(printf '%s\n' "${wgets[@]}" | median | awk '{printf "%.1f", $1 / 1e6}')
echo "  quillaby ${ours_ms} ms, curl ${curl_ms} ms, ratio $(awk -v a="$ours_ms" -v b="$curl_ms" 'BEGIN {printf "%.3f", a / b}') (target <= 1.10)"
echo "  wget -i ${wget_ms} ms, ratio quillaby/wget $(awk -v a="$ours_ms" -v b="$wget_ms" 'BEGIN {printf "%.3f", a / b}')"

# ---- 2. the same page with every file present
skips=()
for r in $(seq 1 "$runs"); do
  t0=$(now_ns)
  "$build/search_driver" --ini "$work/many.ini" --query bench --quiet 2>/dev/null
  t1=$(now_ns)
  skips+=($((t1 - t0)))
done
echo "500-photo page, every file already saved: $(printf '%s\n' "${skips[@]}" | median | awk '{printf "%.1f", $1 / 1e6}') ms (median of $runs; one page request included)"
rm -rf "$work/q" "$work/c" "$work/w"

# ---- 3. one 1 GiB image
start big "$build/fake_service" --no-compress --photos 1 --image-bytes 1073741824 --sizes o --urls "$work/big_urls.txt"
# A 1 GiB body is over the built-in image cap (512 MiB).
write_ini "$work/big.ini" "$port" "$work/big/" o=1 max_image_mb=2048
mkdir -p "$work/big"
/usr/bin/time -v "$build/search_driver" --ini "$work/big.ini" --query big --quiet 2>"$work/big.time" >/dev/null
big_size=$(stat -c %s "$work/big/10001_o.jpg")
rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/big.time")
rm -rf "$work/big"
mkdir -p "$work/big"
/usr/bin/time -v curl -s -o "$work/big/curl.jpg" "$(grep '/img/' "$work/big_urls.txt")" 2>"$work/curl_big.time"
curl_rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/curl_big.time")
rm -rf "$work/big"
echo "one 1 GiB image ($big_size bytes saved): peak memory $((rss_kb / 1024)) MiB (target < 64 MiB); curl $((curl_rss_kb / 1024)) MiB, ratio $(awk -v a="$rss_kb" -v b="$curl_rss_kb" 'BEGIN {printf "%.2f", a / b}')"

# ---- 4. the program's start
if [[ -x $build/quillaby-cli ]]; then
  starts() {
    local t0 t1
    t0=$(now_ns)
    for _ in 1 2 3 4 5 6 7 8 9 10; do "$@" >/dev/null; done
    t1=$(now_ns)
    echo $((t1 - t0))
  }
  cli_starts=()
  curl_starts=()
  for r in $(seq 1 "$runs"); do
    cli_starts+=("$(starts "$build/quillaby-cli" --version)")
    curl_starts+=("$(starts curl --version)")
  done
  cli_ms=$(printf '%s\n' "${cli_starts[@]}" | median | awk '{printf "%.2f", $1 / 1e7}')
  curl_start_ms=$(printf '%s\n' "${curl_starts[@]}" | median | awk '{printf "%.2f", $1 / 1e7}')
  echo "program start: quillaby-cli --version ${cli_ms} ms, curl --version ${curl_start_ms} ms, ratio $(awk -v a="$cli_ms" -v b="$curl_start_ms" 'BEGIN {printf "%.2f", a / b}') (median of $runs, ten starts each)"
fi
