#!/usr/bin/env bash
# The window's log under a flood of lines from the worker (a benchmark, not a
# test; run by hand, never by CI).
#
# The fake service serves one search of 40 pages of 500 photos whose url_o
# addresses end in "/": every photo logs one skip line without a transfer,
# and the catalogue, asked for the digest of what is "already there" (the
# folder itself), reports that it cannot read it: five lines a photo and
# six a page, about 100,300 lines, as fast as the worker can log them. The
# pages stay within the pacing clock's 60 calls a minute: more would make
# the run wait a second a page, and time the clock rather than the log. The
# real program runs under Xvfb; the script presses Start and measures
#   - Start until "終わりました。" reaches standard output (the GUI thread
#     appends each batch to the log before it prints it, so the log holds
#     every line by then),
#   - the last line until the window answers input: a box it opens at once
#     (the list of keys, Ctrl+?; a window without one, its ver button) is on
#     the screen;
#   - the same answer half a second into the run, while the lines pour in
#     (the box is dismissed at once; its time is part of the run's);
# and then reads the whole log back to check that it shows the last lines
# (the window holds the last 20,000; standard output has them all).
#
# Given a second build (the one to compare with, such as the start of a
# round), its window runs the same search from the same service, alternating
# with the first, and must log exactly as many lines; the ratio of the first
# build's Start-to-last-line time to the second's is printed (target: at
# most 1.10). Its window may be older: where the field and the log have no
# accessible names, its field is its first unnamed text and its log is not
# read back.
#
# References run in the same go on the same lines:
#   - the same search without a window (each build's search_driver, keeping
#     the catalogue the window keeps, so that it logs the same lines), piped
#     through `cat` into a file whose lines are counted afterwards;
#   - a GTK text view of another program, zenity --text-info, fed the
#     program's log lines through a pipe, from its start until it has read
#     them and answered a close request.
# Figures are medians over RUNS runs of each (default 3).
#
# Usage: bench/window_log.sh [build-dir [base-build-dir]]   (default: build/)
# PHOTOS=N changes the number of photos (default 20000) for a quick try.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
builds=("$build")
[[ -z ${2:-} ]] || builds+=("$(cd "$2" && pwd)")
runs=${RUNS:-3}
photos=${PHOTOS:-20000}
for b in "${builds[@]}"; do
  for tool in quillaby fake_service search_driver send_wm_delete; do
    [[ -x $b/$tool ]] || { echo "missing $b/$tool: build first (ninja -C $b)" >&2; exit 2; }
  done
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
# service generating bodies it would never send. Both builds are
# served by the first build's service, so they get the same answers.
start_fake_service --photos "$photos" --per-page 500 --dir-urls --image-bytes 0 --no-compress
write_settings radio_check=1 make_folder=0 o=1 m=0 mes_clear=0

# Every run starts from nothing kept: a catalogue left by the run before
# would change what the next one logs.
fresh_folders() {
  rm -rf "$workdir/download"
  mkdir -p "$workdir/download"
  find "$workdir" -name 'catalog.db*' -delete
}

# How many of FILE's lines are not the pacing clock's waits: how many of
# those a run logs depends on its speed, not on what it does.
counted_lines() { grep -cv '^APIの利用上限に達したので、[0-9]*秒待ちます。$' "$1" || true; }

ended() { [[ $(tail -n 1 "$scratch/stdout" 2>/dev/null) == "終わりました。" ]]; }
other_window() { app_windows | grep -vx "$frame" | head -n 1; }
box_shown() { [[ -n $(other_window) ]]; }
box_gone() { [[ -z $(other_window) ]]; }
# centre_of NAME ROLE: the middle of the control on the screen, where
# click_at X Y clicks as a user would.
centre_of() {
  local x y w h
  read -r x y w h < <(ui extents "$@") || fail "no control '$*'"
  echo "$((x + w / 2)) $((y + h / 2))"
}
click_at() { xdotool mousemove "$1" "$2" click 1; }

# The box that answers at once, opened and dismissed in the way the window
# offers: its list of keys, or an older window's ver button.
open_box() {
  if ((named)); then
    xdotool key --clearmodifiers ctrl+question
  else
    click_at $ver_at
  fi
}
dismiss_box() {
  if ((named)); then
    # The list of keys closes on Return, as a message box does.
    xdotool windowfocus --sync "$(other_window)" 2>/dev/null || true
    xdotool key --clearmodifiers Return
  else
    "$program_dir/send_wm_delete" "$(other_window)"
  fi
}
close_window() {
  if ((named)); then
    close_app
  else
    press 閉じる "push button"
    wait_exit 30
    ((exit_status == 0)) || fail "Close: exit status $exit_status"
  fi
}

# run_window K: one search in build K's window; its figures go to the
# arrays' K'th entries, as lists of nanoseconds.
window_runs=() answer_runs=() during_runs=() line_counts=() counted_counts=()
run_window() {
  local k=$1
  program_dir=${builds[k]}
  program=$program_dir/quillaby
  fresh_folders
  (cd "$workdir" && exec env -u DBUS_SESSION_BUS_ADDRESS "$program" >"$scratch/stdout" 2>"$scratch/stderr") &
  app_pid=$!
  wait_for 30 has_frame || fail "the window did not appear"
  frame=$(frame_id)
  wait_for 30 ui has 開始 "push button" || fail "the window's controls are not seen through AT-SPI"
  named=0
  ui has "$name_input" && named=1
  if ((named)); then
    focus "$name_input"
  else
    focus "" text
    ver_at=$(centre_of ver "push button")
  fi
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 50 "bench"
  local start_at t0 t1 t2 tv0 tv1
  start_at=$(centre_of 開始 "push button")
  t0=$(now_ns)
  click_at $start_at
  # Half a second into the flood of lines, the window must answer as well
  # (unless the run is already over, as it may be with a small PHOTOS).
  sleep 0.5
  if ! ended; then
    tv0=$(now_ns)
    open_box
    wait_for 60 box_shown || fail "the box did not appear during the run"
    tv1=$(now_ns)
    dismiss_box
    wait_for 30 box_gone || fail "the box stayed"
    during_runs[k]+=" $((tv1 - tv0))"
  fi
  wait_for 600 ended || fail "the run did not end"
  t1=$(now_ns)
  open_box
  wait_for 60 box_shown || fail "the box did not appear"
  t2=$(now_ns)
  dismiss_box
  wait_for 30 box_gone || fail "the box stayed"

  # Every line on standard output but the Start path's two debugging lines
  # is a log line; the log must show the last 20,000 of them.
  grep -v -e '^enc_tag' -e '^tag' "$scratch/stdout" >"$scratch/lines"
  local expected
  expected=$(wc -l <"$scratch/lines")
  if ((named)); then
    log_text >"$scratch/shown"
    tail -n 20000 "$scratch/lines" | cmp -s - "$scratch/shown" ||
      fail "the log does not show the last lines: $(wc -l <"$scratch/shown") of $expected"
  fi
  ((expected >= photos)) || fail "only $expected lines were logged"
  # Like with like: every build's window logs the same lines.
  local counted
  counted=$(counted_lines "$scratch/lines")
  ((counted == expected)) ||
    fail "the run waited for the pacing clock $((expected - counted)) times: it would time the clock (fewer PHOTOS)"
  [[ -z ${counted_counts[0]:-} || ${counted_counts[0]} == "$counted" ]] ||
    fail "${builds[k]}'s window logged $counted lines besides the waits, ${builds[0]}'s ${counted_counts[0]}"
  counted_counts[k]=$counted
  close_window
  window_runs[k]+=" $((t1 - t0))"
  answer_runs[k]+=" $((t2 - t1))"
  line_counts[k]=$expected
}

# run_driver K: the same search by build K's search_driver.
driver_runs=()
run_driver() {
  local k=$1 t0 t1 status=0
  fresh_folders
  t0=$(now_ns)
  (cd "$workdir" && "${builds[k]}/search_driver" --ini setting.ini --query bench --mode search \
    --catalog catalog.db 2>"$scratch/driver.err" | cat >"$scratch/driver.out") || status=$?
  t1=$(now_ns)
  # The same lines but the run's first and last, which come from the worker
  # around the search; the catalogue's reports count as errors (status 1).
  ((status <= 1)) || fail "search_driver: exit status $status: $(cat "$scratch/driver.err")"
  local counted
  counted=$(counted_lines "$scratch/driver.out")
  ((counted == counted_counts[k] - 2)) ||
    fail "search_driver logged $counted lines besides the waits, the window ${counted_counts[k]}"
  rm -f "$scratch/driver.out"
  driver_runs[k]+=" $((t1 - t0))"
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

# The builds take turns, the first first in odd runs and second in even
# ones, so that a change in the machine's load falls on both.
for r in $(seq 1 "$runs"); do
  order=$(seq 0 $((${#builds[@]} - 1)))
  ((r % 2)) || order=$(seq $((${#builds[@]} - 1)) -1 0)
  for k in $order; do
    run_window "$k"
    run_driver "$k"
  done
  run_zenity
done

med_ms() { printf '%s\n' $1 | median | ms; }
zenity_ms=$(printf '%s\n' "${zenity_runs[@]}" | median | ms)
for k in "${!builds[@]}"; do
  window_ms[k]=$(med_ms "${window_runs[k]}")
  answer_ms=$(med_ms "${answer_runs[k]}")
  during_ms="n/a (the run was over first)"
  [[ -z ${during_runs[k]:-} ]] || during_ms="$(med_ms "${during_runs[k]}") ms"
  driver_ms=$(med_ms "${driver_runs[k]}")
  echo "window log of ${builds[k]}: ${line_counts[k]} lines from the worker ($((photos / 500)) pages), medians of $runs runs"
  echo "  Start until the last line is logged (all shown): ${window_ms[k]} ms"
  echo "  last line until the window answers (a box): ${answer_ms} ms (target < 1000)"
  echo "  during the run, until the box shows: ${during_ms}"
  echo "  the same search without a window, through cat into a file: ${driver_ms} ms," \
    "ratio window/none $(ratio "${window_ms[k]}" "$driver_ms")"
  echo "  zenity --text-info reading the same lines from a pipe: ${zenity_ms} ms," \
    "ratio window/zenity $(ratio "${window_ms[k]}" "$zenity_ms")"
done
if ((${#builds[@]} == 2)); then
  echo "ratio ${builds[0]} / ${builds[1]}, Start until the last line: $(ratio "${window_ms[0]}" "${window_ms[1]}") (target <= 1.10)"
fi
