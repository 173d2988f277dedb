#!/usr/bin/env bash
# The window's log under 100,000 lines from the worker (a benchmark, not a
# test; run by hand, never by CI).
#
# The fake service serves one search of 200 pages of 500 photos whose url_o
# addresses end in "/": every photo logs one skip line without a transfer, so
# the worker logs about 101,200 lines (100,000 skips, six lines a page) as
# fast as it can. The real program runs under Xvfb; the script presses Start
# and measures
#   - Start until "終わりました。" reaches standard output (the GUI thread
#     appends each batch to the log before it prints it, so the log holds
#     every line by then),
#   - the last line until the window answers input: the list of keys, asked
#     for at once with Ctrl+?, is on the screen;
#   - the same answer half a second into the run, while the lines pour in
#     (the box is dismissed at once; its time is part of the run's);
# and then reads the whole log back to check that it shows the last lines
# (the window holds the last 20,000; standard output has them all).
# References run in the same go on the same lines:
#   - the same search without a window (search_driver), its lines piped into
#     `cat >/dev/null`;
#   - a GTK text view of another program, zenity --text-info, fed the
#     program's log lines through a pipe, from its start until it has read
#     them and answered a close request.
# Figures are medians over RUNS runs of each (default 3).
#
# Usage: bench/window_log.sh [build-dir]   (default: build/)
# PHOTOS=N changes the number of photos (default 100000) for a quick try.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-3}
photos=${PHOTOS:-100000}
for tool in quillaby fake_service search_driver send_wm_delete; do
  [[ -x $build/$tool ]] || { echo "missing $build/$tool: build first (ninja -C $build)" >&2; exit 2; }
done
command -v zenity >/dev/null || { echo "zenity is needed (scripts/install-deps.sh)" >&2; exit 2; }

export QUILLABY_BUILD_DIR=$build QUILLABY_SOURCE_DIR=$root
# Xvfb, the program, the fake service and their clean-up come from the
# real-window tests' helpers.
source "$root/tests/gui/lib.sh"
# A failure dumps the program's standard output: keep only its end. The
# helpers' clean-up reads the exit status from $?, so it is handed on.
shortened_cleanup() {
  local status=$?
  local f
  for f in "$scratch/stdout" "$scratch/requests"; do
    [[ -f $f ]] || continue
    tail -n 20 "$f" >"$f.tail" && mv "$f.tail" "$f"
  done
  if ((status != 0)); then
    (exit "$status") || cleanup
  else
    true
    cleanup
  fi
}
trap shortened_cleanup EXIT

now_ns() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ms() { awk '{printf "%.0f", $1 / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

start_x
# The standard images are never asked for (m = 0): --image-bytes 0 spares the
# service generating 100,000 bodies it would never send.
start_fake_service --photos "$photos" --per-page 500 --dir-urls --image-bytes 0 --no-compress
write_settings radio_check=1 make_folder=0 o=1 m=0 mes_clear=0
mkdir -p "$workdir/download"

ended() { [[ $(tail -n 1 "$scratch/stdout" 2>/dev/null) == "終わりました。" ]]; }
other_window() { app_windows | grep -vx "$frame" | head -n 1; }
box_shown() { [[ -n $(other_window) ]]; }
box_gone() { [[ -z $(other_window) ]]; }

window_runs=()
answer_runs=()
during_runs=()
run_window() {
  start_app
  type_into_input "bench"
  local t0 t1 t2 tv0 tv1
  t0=$(now_ns)
  xdotool key --clearmodifiers Return
  # Half a second into the flood of lines, the window must answer as well
  # (unless the run is already over, as it may be with a small PHOTOS).
  sleep 0.5
  if ! ended; then
    tv0=$(now_ns)
    xdotool key --clearmodifiers ctrl+question
    wait_for 60 box_shown || fail "the version box did not appear during the run"
    tv1=$(now_ns)
    # The list of keys closes on Return, as a message box does.
    xdotool windowfocus --sync "$(other_window)" 2>/dev/null || true
    xdotool key --clearmodifiers Return
    wait_for 30 box_gone || fail "the version box stayed"
    during_runs+=($((tv1 - tv0)))
  fi
  wait_for 600 ended || fail "the run did not end"
  t1=$(now_ns)
  xdotool key --clearmodifiers ctrl+question
  wait_for 60 box_shown || fail "the version box did not appear"
  t2=$(now_ns)
  # The list of keys closes on Return, as a message box does.
  xdotool windowfocus --sync "$(other_window)" 2>/dev/null || true
  xdotool key --clearmodifiers Return
  wait_for 30 box_gone || fail "the version box stayed"

  # Every line on standard output but the Start path's two debugging lines
  # is a log line; the log must show the last 20,000 of them.
  grep -v -e '^enc_tag' -e '^tag' "$scratch/stdout" >"$scratch/lines"
  local expected
  expected=$(wc -l <"$scratch/lines")
  log_text >"$scratch/shown"
  tail -n 20000 "$scratch/lines" | cmp -s - "$scratch/shown" ||
    fail "the log does not show the last lines: $(wc -l <"$scratch/shown") of $expected"
  ((expected >= photos)) || fail "only $expected lines were logged"
  close_app
  window_runs+=($((t1 - t0)))
  answer_runs+=($((t2 - t1)))
  line_count=$expected
}

driver_runs=()
run_driver() {
  local t0 t1
  t0=$(now_ns)
  (cd "$workdir" && "$build/search_driver" --ini setting.ini --query bench --mode search 2>"$scratch/driver.err" | cat >/dev/null)
  t1=$(now_ns)
  # The same lines but the run's first and last, which come from the worker
  # around the search.
  grep -q "^lines $((line_count - 2)) errors 0$" "$scratch/driver.err" ||
    fail "search_driver: $(cat "$scratch/driver.err") (the window logged $line_count lines)"
  driver_runs+=($((t1 - t0)))
}

zenity_runs=()
run_zenity() {
  rm -f "$scratch/feed"
  mkfifo "$scratch/feed"
  local t0 t1 zenity_pid feeder_pid box
  t0=$(now_ns)
  zenity --text-info --title=reference <"$scratch/feed" >/dev/null 2>&1 &
  zenity_pid=$!
  cat "$scratch/lines" >"$scratch/feed" &
  feeder_pid=$!
  wait_for 600 eval '! kill -0 '"$feeder_pid"' 2>/dev/null' || fail "zenity did not read its input"
  wait_for 60 eval '[[ -n $(xdotool search --onlyvisible --pid '"$zenity_pid"' 2>/dev/null) ]]' ||
    fail "zenity's window did not appear"
  box=$(xdotool search --onlyvisible --pid "$zenity_pid" | head -n 1)
  "$build/send_wm_delete" "$box"
  wait_for 120 eval '! kill -0 '"$zenity_pid"' 2>/dev/null' || fail "zenity did not close"
  t1=$(now_ns)
  wait "$zenity_pid" 2>/dev/null || true
  zenity_runs+=($((t1 - t0)))
}

for r in $(seq 1 "$runs"); do
  run_window
  run_driver
  run_zenity
done

window_ms=$(printf '%s\n' "${window_runs[@]}" | median | ms)
answer_ms=$(printf '%s\n' "${answer_runs[@]}" | median | ms)
during_ms="n/a (the run was over first)"
((${#during_runs[@]} == 0)) || during_ms="$(printf '%s\n' "${during_runs[@]}" | median | ms) ms"
driver_ms=$(printf '%s\n' "${driver_runs[@]}" | median | ms)
zenity_ms=$(printf '%s\n' "${zenity_runs[@]}" | median | ms)
echo "window log: $line_count lines from the worker ($((photos / 500)) pages), medians of $runs runs"
echo "  Start until the last line is logged (all shown): ${window_ms} ms"
echo "  last line until the window answers (version box): ${answer_ms} ms (target < 1000)"
echo "  during the run, ver until the version box shows: ${during_ms}"
echo "  the same search without a window, into cat >/dev/null: ${driver_ms} ms," \
  "ratio window/none $(ratio "$window_ms" "$driver_ms")"
echo "  zenity --text-info reading the same lines from a pipe: ${zenity_ms} ms," \
  "ratio window/zenity $(ratio "$window_ms" "$zenity_ms")"
