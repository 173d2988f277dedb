#!/usr/bin/env bash
# The window's search and download of 500 photos of 200 KB (url_o only) from
# the local fake service, against curl fetching the same 500 addresses one
# at a time over one connection (a benchmark, not a test; run by hand).
#
# The real program runs under Xvfb with the default 8 connections; the
# script types the search, presses Enter (Start) and measures from the press until
# "終わりました。" reaches standard output (read through a pipe and stamped
# the moment it arrives, so no polling interval is counted). The same search
# runs again in the window one transfer at a time (connections = 1) and
# through quillaby-cli with 8 connections, as figures of where time goes.
# Every kind of run alternates with the others, RUNS times each (default 5),
# and the ratios are of the medians (target: window / curl at most 1.00).
# The processor time the window and curl use is printed too: on a machine
# busy with other work the times swing widely, and it says how much work
# each side asks of the processors whatever the load.
#
# Usage: bench/window_search.sh [build-dir]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
for tool in quillaby quillaby-cli fake_service send_wm_delete; do
  [[ -x $build/$tool ]] || { echo "missing $build/$tool: build first (ninja -C $build)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
command -v perl >/dev/null || { echo "perl is needed" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed" >&2; exit 2; }

export QUILLABY_BUILD_DIR=$build QUILLABY_SOURCE_DIR=$root
# Xvfb, the program, the fake service and their clean-up come from the
# real-window tests' helpers.
source "$root/tests/gui/lib.sh"
# median and count_files; its scratch folder is not used.
source "$root/bench/lib.sh"

now_us() { echo "${EPOCHREALTIME/./}"; }
ms() { awk '{printf "%.1f\n", $1 / 1e3}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
# The processor time (user and system, in µs) a process has used so far,
# its ended threads included; the kernel counts it in ticks of 10 ms.
cpu_us() { awk '{print ($14 + $15) * 10000}' "/proc/$1/stat"; }

start_x
start_fake_service --no-compress --photos 500 --per-page 500 --image-bytes 204800 --sizes o \
  --urls "$scratch/urls.txt"
write_settings radio_check=1 make_folder=0 o=1 m=0 max_size=0 mes_clear=0
settings_8=$(cat "$workdir/setting.ini")
settings_1="$settings_8"$'\nconnections = 1'
grep '/img/' "$scratch/urls.txt" >"$scratch/o_urls.txt"
(($(wc -l <"$scratch/o_urls.txt") == 500)) || fail "the service lists $(wc -l <"$scratch/o_urls.txt") images"
i=0
while read -r u; do
  i=$((i + 1))
  printf 'url = "%s"\noutput = "%s/curl/%d.jpg"\n' "$u" "$scratch" "$i"
done <"$scratch/o_urls.txt" >"$scratch/curl.cfg"

# The program's standard output goes through a pipe to a reader that stamps
# the end line as it arrives (microseconds since the epoch).
stamper='use Time::HiRes qw(time);
open(my $out, ">", $ARGV[0]) or die; $out->autoflush(1);
while (my $line = <STDIN>) {
  print $out $line;
  if ($line eq "終わりました。\n") {
    open(my $t, ">", $ARGV[1]) or die; printf $t "%.0f\n", time() * 1e6; close $t;
  }
}'
start_window() {
  rm -f "$scratch/out.fifo" "$scratch/ended"
  mkfifo "$scratch/out.fifo"
  perl -e "$stamper" "$scratch/stdout" "$scratch/ended" <"$scratch/out.fifo" &
  reader_pid=$!
  (cd "$workdir" && exec env -u DBUS_SESSION_BUS_ADDRESS "$program" >"$scratch/out.fifo" 2>"$scratch/stderr") &
  app_pid=$!
  wait_for 30 has_frame || fail "the window did not appear"
  frame=$(frame_id)
  wait_for 30 ui has "$name_input" || fail "the window's controls are not seen through AT-SPI"
}

# run_window SETTINGS ARRAY [CPU_ARRAY]: one search in a fresh window; its
# time in µs goes to ARRAY, the program's processor time meanwhile to
# CPU_ARRAY.
run_window() {
  local -n times=$2
  local -n cpu=${3:-ignored_cpu}
  printf '%s\n' "$1" >"$workdir/setting.ini"
  rm -rf "$workdir/download" && mkdir -p "$workdir/download"
  start_window
  type_into_input "bench"
  local t0 c0
  c0=$(cpu_us "$app_pid")
  t0=$(now_us)
  xdotool key --clearmodifiers Return
  wait_for 60 test -s "$scratch/ended" || fail "the run did not end"
  local t1 c1
  c1=$(cpu_us "$app_pid")
  t1=$(head -n 1 "$scratch/ended")
  close_app
  wait "$reader_pid" || true
  (($(count_files "$workdir/download") == 500)) || fail "the window saved $(count_files "$workdir/download") files"
  (($(grep -c '^=== エラー内容 ===$' "$scratch/stdout") == 0)) || fail "the window reported an error"
  times+=($((t1 - t0)))
  cpu+=($((c1 - c0)))
}

run_cli() {
  local -n times=$1
  printf '%s\n' "$settings_8" >"$workdir/setting.ini"
  rm -rf "$workdir/download" && mkdir -p "$workdir/download"
  local t0 t1
  t0=$(now_us)
  (cd "$workdir" && "$build/quillaby-cli" --mode search bench >/dev/null 2>&1) || fail "quillaby-cli failed"
  t1=$(now_us)
  (($(count_files "$workdir/download") == 500)) || fail "quillaby-cli saved $(count_files "$workdir/download") files"
  times+=($((t1 - t0)))
}

run_curl() {
  local -n times=$1
  local -n cpu=${2:-ignored_cpu}
  rm -rf "$scratch/curl" && mkdir -p "$scratch/curl"
  local t0 t1
  t0=$(now_us)
  /usr/bin/time -f "%U %S" -o "$scratch/curl.time" curl -s -K "$scratch/curl.cfg"
  t1=$(now_us)
  (($(count_files "$scratch/curl") == 500)) || fail "curl saved $(count_files "$scratch/curl") files"
  times+=($((t1 - t0)))
  cpu+=("$(awk '{printf "%.0f", ($1 + $2) * 1e6}' "$scratch/curl.time")")
}

# Warm-ups, not counted.
warm=() ignored_cpu=()
run_window "$settings_8" warm
run_curl warm
window_8=() window_1=() cli=() curls=() window_cpu=() curl_cpu=()
for r in $(seq 1 "$runs"); do
  if ((r % 2)); then
    run_window "$settings_8" window_8 window_cpu
    run_curl curls curl_cpu
    run_window "$settings_1" window_1
    run_cli cli
  else
    run_cli cli
    run_window "$settings_1" window_1
    run_curl curls curl_cpu
    run_window "$settings_8" window_8 window_cpu
  fi
done
rm -rf "$scratch/curl" "$workdir/download"

list() { printf '%s\n' "$@" | ms | tr '\n' ' '; }
med() { printf '%s\n' "$@" | median; }
w8=$(med "${window_8[@]}") w1=$(med "${window_1[@]}") c8=$(med "${cli[@]}") cu=$(med "${curls[@]}")
wc8=$(med "${window_cpu[@]}") cuc=$(med "${curl_cpu[@]}")
echo "window search of 500 photos x 200 KB, medians of $runs runs each (every run in ms in brackets):"
echo "  window, 8 connections: $(ms <<<"$w8") ms, ratio window/curl $(ratio "$w8" "$cu") (target <= 1.00)   [$(list "${window_8[@]}")]"
echo "  window, 1 connection: $(ms <<<"$w1") ms, ratio $(ratio "$w1" "$cu")   [$(list "${window_1[@]}")]"
echo "  quillaby-cli, 8 connections (process start included): $(ms <<<"$c8") ms, ratio $(ratio "$c8" "$cu")   [$(list "${cli[@]}")]"
echo "  curl, one at a time: $(ms <<<"$cu") ms   [$(list "${curls[@]}")]"
echo "  processor time, window with 8 connections (10 ms ticks): $(ms <<<"$wc8") ms, curl $(ms <<<"$cuc") ms," \
  "ratio $(ratio "$wc8" "$cuc")"
