#!/usr/bin/env bash
# Parallel-transfer benchmark through a distant link (not a test).
#
# The fake service sits behind bench/latency_proxy.py, which delays each
# direction by half the round trip and caps the shared throughput. One whole
# search of 500 photos x 200 KB is run by search_driver (default
# connections, and connections = 1), against the physical limit (bytes /
# bandwidth + one round trip) and against the same 500 files fetched by
# `curl --parallel --parallel-max 8`, `aria2c -j 8` and curl one at a time.
# Then the proxy's own overhead: the search with the proxy set to no delay
# and no cap, against the search straight to the service. Medians of RUNS
# runs each (default 3); the tools alternate from run to run.
#
# Usage: bench/distant_link.sh [build-dir]   (default: build/)
#   RTT_MS (default 60), MBIT (default 100), RUNS (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-3}
rtt_ms=${RTT_MS:-60}
mbit=${MBIT:-100}
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed" >&2; exit 2; }
if ! command -v aria2c >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends aria2 >/dev/null
fi

source "$root/bench/lib.sh"
need_tools "$build/fake_service" "$build/search_driver"
bench_workdir qb-bench-link
ms() { printf '%s\n' "$@" | median | awk '{printf "%.0f", $1 / 1e6}'; }

start service "$build/fake_service" --no-compress --photos 500 --per-page 500 --image-bytes 204800 \
  --sizes o --urls "$work/urls.txt"
service_port=$port
start proxy python3 "$root/bench/latency_proxy.py" --to "$service_port" --rtt-ms "$rtt_ms" --mbit "$mbit"
proxy_port=$port
start bare_proxy python3 "$root/bench/latency_proxy.py" --to "$service_port" --rtt-ms 0 --mbit 0
bare_port=$port

grep '/farm1/' "$work/urls.txt" | sed "s/:$service_port\//:$proxy_port\//" >"$work/far_urls.txt"
n=$(wc -l <"$work/far_urls.txt")
bytes=$((n * 204800))
write_ini "$work/far.ini" "$proxy_port" "$work/q/" m=1 connections=8
write_ini "$work/far1.ini" "$proxy_port" "$work/q/" m=1 connections=1
write_ini "$work/near.ini" "$service_port" "$work/q/" m=1 connections=8
write_ini "$work/bare.ini" "$bare_port" "$work/q/" m=1 connections=8
{
  i=0
  while read -r u; do
    i=$((i + 1))
    echo "url = \"$u\""
    echo "output = \"$work/c/$i.jpg\""
  done <"$work/far_urls.txt"
} >"$work/curl.cfg"

# timed NAME FOLDER COMMAND...: runs once into an empty FOLDER, checks that
# all files arrived, and appends the time to the array NAME.
timed() {
  local -n into=$1
  local folder=$2
  shift 2
  rm -rf "$folder" && mkdir -p "$folder"
  local t0 t1
  t0=$(now_ns)
  "$@" >/dev/null 2>&1
  t1=$(now_ns)
  [[ $(count_files "$folder") -eq $n ]] || { echo "$* saved $(count_files "$folder") files" >&2; exit 1; }
  into+=($((t1 - t0)))
}

ours=() ours1=() par=() aria=() one=() near=() bare=()
search() { "$build/search_driver" --ini "$1" --query bench --quiet; }
run_ours() { timed ours "$work/q" search "$work/far.ini"; }
run_par() { timed par "$work/c" curl -s --parallel --parallel-max 8 -K "$work/curl.cfg"; }
run_aria() { timed aria "$work/a" aria2c -q -j 8 -d "$work/a" -i "$work/far_urls.txt" --auto-file-renaming=false --allow-overwrite=true; }
run_near() { timed near "$work/q" search "$work/near.ini"; }
run_bare() { timed bare "$work/q" search "$work/bare.ini"; }

run_near # warm-up, not counted
near=()
for r in $(seq 1 "$runs"); do
  if ((r % 2)); then run_ours; run_par; run_aria; run_near; run_bare
  else run_bare; run_near; run_aria; run_par; run_ours; fi
done
# The one-at-a-time runs take half a minute each: fewer of them.
slow_runs=$(((runs + 1) / 2))
for r in $(seq 1 "$slow_runs"); do
  timed one "$work/c" curl -s -K "$work/curl.cfg"
  timed ours1 "$work/q" search "$work/far1.ini"
done

# Peak memory of the whole search through the link.
rm -rf "$work/q" && mkdir -p "$work/q"
/usr/bin/time -v "$build/search_driver" --ini "$work/far.ini" --query bench --quiet 2>"$work/far.time" >/dev/null
rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/far.time")

limit_ms=$(awk -v b="$bytes" -v m="$mbit" -v r="$rtt_ms" 'BEGIN {printf "%.0f", b * 8 / (m * 1e6) * 1000 + r}')
ours_ms=$(ms "${ours[@]}")
row() { printf '  %-44s %8s ms  %6s\n' "$1" "$2" "$(awk -v a="$2" -v b="$limit_ms" 'BEGIN {printf "%.2f", a / b}')"; }
echo "search of $n photos x 200 KB through a ${rtt_ms} ms / ${mbit} Mbit/s link ($runs runs, medians; one at a time: $slow_runs):"
printf '  %-44s %8s     %6s\n' "" "time" "x limit"
row "physical limit (bytes / bandwidth + 1 RTT)" "$limit_ms"
row "quillaby, connections = 8" "$ours_ms"
row "curl --parallel --parallel-max 8" "$(ms "${par[@]}")"
row "aria2c -j 8" "$(ms "${aria[@]}")"
row "curl, one at a time" "$(ms "${one[@]}")"
row "quillaby, connections = 1" "$(ms "${ours1[@]}")"
best=$(printf '%s\n' "$(ms "${par[@]}")" "$(ms "${aria[@]}")" | sort -n | head -n 1)
echo "  quillaby / best parallel tool: $(awk -v a="$ours_ms" -v b="$best" 'BEGIN {printf "%.3f", a / b}') (target <= 1.00); / limit: $(awk -v a="$ours_ms" -v b="$limit_ms" 'BEGIN {printf "%.3f", a / b}') (target <= 1.10)"
echo "  peak memory of the search through the link: $((rss_kb / 1024)) MiB"
near_ms=$(ms "${near[@]}")
bare_ms=$(ms "${bare[@]}")
echo "proxy's own overhead (no delay, no cap) on loopback: search through it ${bare_ms} ms, straight ${near_ms} ms, ratio $(awk -v a="$bare_ms" -v b="$near_ms" 'BEGIN {printf "%.2f", a / b}')"
