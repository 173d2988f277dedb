#!/usr/bin/env bash
# What the strip of recently saved images costs the window: the processor
# time (user and system) of the quillaby process during a search and download
# of 2,000 real JPEGs (1024 x 768, about 100 KB each) from the local fake
# service, with the strip shown against the strip hidden (a benchmark, not a
# test; run by hand).
#
# The real program runs under Xvfb, as in bench/window_search.sh; the strip's
# state is set through window.conf before each start, the search is typed and
# Enter pressed, and the process's time is read from /proc from the press
# until "終わりました。" is seen in its standard output. The two kinds of run
# alternate, RUNS times each (default 5), after one warm-up of each; the
# ratio is of the medians (target: shown / hidden at most 1.05). The kernel
# counts processor time in ticks of 10 ms.
#
# Usage: bench/window_strip.sh [build-dir]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
files=2000
for tool in quillaby fake_service; do
  [[ -x $build/$tool ]] || { echo "missing $build/$tool: build first (ninja -C $build)" >&2; exit 2; }
done

export QUILLABY_BUILD_DIR=$build QUILLABY_SOURCE_DIR=$root
# Xvfb, the program, the fake service and their clean-up come from the
# real-window tests' helpers.
source "$root/tests/gui/lib.sh"
# median and count_files; its scratch folder is not used.
source "$root/bench/lib.sh"

ms() { awk '{printf "%.1f\n", $1 / 1e3}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
# The processor time (user and system, in µs) a process has used so far,
# its ended threads included.
cpu_us() { awk '{print ($14 + $15) * 10000}' "/proc/$1/stat"; }

start_x
start_fake_service --no-compress --photos "$files" --per-page 500 --image-bytes 100000 --sizes o \
  --jpeg 1024x768
write_settings radio_check=1 make_folder=0 o=1 m=0 max_size=0 mes_clear=0

# run_window on|off ARRAY: one search in a fresh window of the first size,
# the strip shown or hidden; the program's processor time goes to ARRAY.
run_window() {
  local -n cpu=$2
  mkdir -p "$XDG_CONFIG_HOME/quillaby"
  printf '[window]\nstrip=%d\n' "$([[ $1 == on ]] && echo 1 || echo 0)" \
    >"$XDG_CONFIG_HOME/quillaby/window.conf"
  rm -rf "$workdir/download" && mkdir -p "$workdir/download"
  start_app
  local strip=off
  ui_grep labels -qxF 最近保存した画像 && strip=on
  [[ $strip == "$1" ]] || fail "the strip is $strip, not $1"
  type_into_input "bench"
  local c0 c1
  c0=$(cpu_us "$app_pid")
  xdotool key --clearmodifiers Return
  # Polled every 0.1 s: the idle window uses next to nothing meanwhile.
  wait_for 300 eval '(($(count_of "終わりました。") == 1))' || fail "the run did not end"
  c1=$(cpu_us "$app_pid")
  close_app
  (($(count_files "$workdir/download") == files)) ||
    fail "the window saved $(count_files "$workdir/download") files"
  (($(grep -c '^=== エラー内容 ===$' "$scratch/stdout") == 0)) || fail "the window reported an error"
  cpu+=($((c1 - c0)))
}

warm=()
run_window on warm
run_window off warm
shown=() hidden=()
for r in $(seq 1 "$runs"); do
  if ((r % 2)); then
    run_window on shown
    run_window off hidden
  else
    run_window off hidden
    run_window on shown
  fi
done
rm -rf "$workdir/download"

list() { printf '%s\n' "$@" | ms | tr '\n' ' '; }
med() { printf '%s\n' "$@" | median; }
on=$(med "${shown[@]}") off=$(med "${hidden[@]}")
echo "window run of $files JPEGs of 1024 x 768, processor time of the program, medians of $runs runs each:"
echo "  strip shown: $(ms <<<"$on") ms   [$(list "${shown[@]}")]"
echo "  strip hidden: $(ms <<<"$off") ms   [$(list "${hidden[@]}")]"
echo "  ratio shown/hidden $(ratio "$on" "$off") (target <= 1.05)"
