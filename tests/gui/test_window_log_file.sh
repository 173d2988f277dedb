#!/usr/bin/env bash
# The log file holds each line as the log shows it, byte for byte, while
# standard output is a terminal and gets the same lines with their control
# characters escaped. The line with a control character is the settings'
# report of a value holding an escape sequence (as a copied colour code
# would), shown at the log's top before any control exists.
source "$(dirname "$0")/lib.sh"

log_file=$XDG_STATE_HOME/quillaby/log/quillaby.log
esc=$'\x1b'

start_x
start_service
write_settings radio_check=1 make_folder=0 mes_clear=0 "start_page=1${esc}[31mred"

# script(1) gives the program a terminal for its standard output; the
# terminal's side goes to $scratch/stdout. The shell that script starts
# leaves its id and becomes the program.
(cd "$workdir" && exec script -qfec "echo \$\$ >'$scratch/pid'; exec env -u DBUS_SESSION_BUS_ADDRESS '$program' 2>'$scratch/stderr'" /dev/null \
  </dev/null >"$scratch/stdout") &
script_pid=$!
wait_for 20 test -s "$scratch/pid" || fail "script did not start the program"
app_pid=$(head -n 1 "$scratch/pid")
wait_for 30 has_frame || fail "the window did not appear"
frame=$(frame_id)
wait_for 30 ui has "$name_input" || fail "the window's controls are not seen through AT-SPI"

focus "$name_input"
xdotool type --delay 50 "猫"
press 開始 "push button"
ended() { grep -qx "終わりました。" "$log_file" 2>/dev/null; }
wait_for 30 ended || fail "the run did not end in the log file: $(cat -v "$log_file" 2>/dev/null)"

report_line="error:setting.ini [config] start_page: \"1${esc}[31mred\" is not a whole number"
grep -qxF -- "$report_line" "$log_file" || fail "the log file lacks the report's line as logged: $(cat -v "$log_file")"

# The log file against the log, as a user copies it.
log_text >"$scratch/shown"
cmp -s "$scratch/shown" "$log_file" ||
  fail "the log file differs from the log: $(diff <(cat -v "$scratch/shown") <(cat -v "$log_file") | head -n 5)"

# The program is script's child, not this shell's: its exit status comes
# through script (-e).
xdotool windowfocus --sync "$frame" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+q
wait_for 30 eval '! kill -0 '"$script_pid"' 2>/dev/null' || fail "the program did not end"
status=0
wait "$script_pid" || status=$?
app_pid=
((status == 0)) || fail "Close: exit status $status"

# The terminal got the same lines (but the Start path's two debugging
# lines), each control character written as \xNN; the terminal's line ends
# are \r\n.
tr -d '\r' <"$scratch/stdout" | grep -v -e '^enc_tag' -e '^tag' >"$scratch/terminal"
perl -pe 's/([\x00-\x08\x0b-\x1f\x7f])/sprintf("\\x%02X", ord $1)/ge' "$log_file" >"$scratch/escaped"
cmp -s "$scratch/terminal" "$scratch/escaped" ||
  fail "the terminal's lines differ from the log file's: $(diff <(cat -v "$scratch/terminal") <(cat -v "$scratch/escaped") | head -n 5)"
grep -qF 'start_page: "1\x1B[31mred"' "$scratch/terminal" || fail "the terminal got: $(cat -v "$scratch/terminal")"
echo "ok"
