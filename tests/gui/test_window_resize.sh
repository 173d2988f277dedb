#!/usr/bin/env bash
# A window that grows and shrinks: it opens at 880x600; resized to 1000x700
# the log takes the new room; the size is restored at the next start; made
# as small as it may be (500x400) nothing in it leaves the frame or covers
# another control, in Japanese and in English.
source "$(dirname "$0")/lib.sh"

start_x
# A broken file: its report fills the log with text.
printf '[config]\ndown_folder = ./x/\n' >"$workdir/setting.ini"
start_app
wait_for 20 has_lines "$scratch/stdout" 4 || fail "no settings report"

[[ $(frame_size) == 880x600 ]] || fail "the window opened at $(frame_size)"
# log_size: the log's width and height on the screen.
log_size() { ui extents "$name_log" text | cut -d' ' -f3,4; }
read -r w1 h1 <<<"$(log_size)"

xdotool windowsize "$frame" 1000 700
wait_for 10 eval '[[ $(frame_size) == 1000x700 ]]' || fail "the window is $(frame_size), not 1000x700"
grown() {
  read -r w2 h2 <<<"$(log_size)"
  ((w2 - w1 >= 100 && h2 > h1))
}
wait_for 10 grown || fail "the log did not take the new room: ${w1}x$h1, then $(log_size)"

close_app
start_app
wait_for 10 eval '[[ $(frame_size) == 1000x700 ]]' || fail "the next start opened at $(frame_size)"

# Smaller than the smallest size: the frame stops at 500x400.
laid_out_at 300 200 500x400 "(ja)"
import -window "$frame" "$artifacts/window-500x400.png"
close_app

export LANG=en_US.UTF-8
name_input=Find: name_log=Log name_list=Requests
start_app
laid_out_at 300 200 500x400 "(en)"
! grep -q 'Gtk-CRITICAL' "$scratch/stderr" || fail "GTK complained: $(grep Gtk-CRITICAL "$scratch/stderr")"
close_app
echo "ok"
