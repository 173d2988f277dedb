#!/usr/bin/env bash
# What the window keeps for its next start:
#  (a) the field's history: typed again, the start of a past input is
#      completed from it;
#  (b) the sash between the list and the log, where it was dragged;
#  (c) requests left unfinished (one running, one queued, when the window
#      was closed) are offered: Run them runs both, after which nothing is
#      offered; Dismiss forgets them, and they are not offered again.
source "$(dirname "$0")/lib.sh"

start_x
# One file at a time, each 100,000 bytes in two pieces 250 ms apart: a run
# still under way when the window closes.
start_fake_service --photos 12 --per-page 12 --image-bytes 100000 --slow-ms 250 --no-compress
write_settings radio_check=1 make_folder=1
echo 'connections = 1' >>"$workdir/setting.ini"
transferring() { grep -q '^/img/' "$scratch/requests"; }
ended() { (($(count_of "終わりました。") >= $1)); }
searches() { grep '^/services/rest/' "$scratch/requests" || true; }
offer() { ui labels | grep -F "前回の終わっていない依頼が" || true; }
log_top() { ui extents "$name_log" text | cut -d' ' -f2; }
# The sash's place: the log's top below the list's (the info bar above them
# both comes and goes).
sash() { echo $(($(log_top) - $(ui extents "$name_list" table | cut -d' ' -f2))); }

# --- the first session: kitten running, kite queued, the sash dragged ---------
start_app
type_into_input "kitten"
xdotool key --clearmodifiers Return
wait_for 20 transferring || fail "kitten fetched nothing"
wait_for 10 ui has "$name_list" table || fail "no list of requests"
first_sash=$(sash)
type_into_input "kite"
xdotool key --clearmodifiers Return
wait_for 10 eval '(($(count_of "kiteをキューに入れます。") == 1))' || fail "kite was not queued"
# The sash lies just above the log's pane; dragged 60 pixels up.
read -r log_x log_y _ <<<"$(ui extents "$name_log" text)"
xdotool mousemove $((log_x + 40)) $((log_y - 4)) mousedown 1 mousemove $((log_x + 40)) $((log_y - 34)) \
  mousemove $((log_x + 40)) $((log_y - 64)) mouseup 1
wait_for 10 eval '(($(sash) < first_sash - 30))' || fail "(b) the sash did not move: at $(sash), was $first_sash"
# The status row's rate, shown a second into the run, may take a line
# more and move the sash by its gravity: it is where the window leaves it.
wait_for 10 ui_grep labels -q "ファイル/秒" || fail "no rate shown during the run"
sleep 0.5
dragged_sash=$(sash)
close_app

# --- (a), (b), and (c) Run them -------------------------------------------------
: >"$scratch/stdout"
start_app
wait_for 10 eval '(($(sash) == dragged_sash))' || fail "(b) the sash is at $(sash), was dragged to $dragged_sash"
wait_for 10 eval '[[ $(offer) == "前回の終わっていない依頼が 2 件あります。" ]]' || fail "(c) the info bar: $(ui labels)"
ui has 閉じる "push button" || fail "(c) the offer has no Dismiss"

focus "$name_input"
xdotool type --delay 50 "kitt"
# The completion's list: its first entry taken with the keyboard.
wait_for 10 eval '(($(app_windows | wc -l) > 1))' || fail "(a) no completion was offered for kitt"
xdotool key --clearmodifiers Down Return
wait_for 10 eval '[[ $(read_text "$name_input" text) == kitten ]]' ||
  fail "(a) the field reads '$(read_text "$name_input" text)' after the completion"
type_into_input ""

: >"$scratch/requests"
press 実行する "push button"
wait_for 60 ended 1 || fail "(c) Run them did not end"
searches | grep -qF "&text=kitten" || fail "(c) kitten was not run again: $(searches)"
searches | grep -qF "&text=kite" || fail "(c) the queued kite was not run: $(searches)"
[[ -f $workdir/download/kite/10012_o.jpg ]] || fail "(c) kite's files were not saved: $(ls -R "$workdir/download")"
close_app

: >"$scratch/stdout"
start_app
sleep 1
[[ -z $(offer) ]] || fail "(c) the requests run are offered again: $(offer)"

# --- (c) Dismiss ---------------------------------------------------------------
type_into_input "kitty"
press 開始 "push button"
wait_for 20 eval 'searches | grep -qF "&text=kitty"' || fail "kitty was not searched"
close_app
start_app
wait_for 10 eval '[[ $(offer) == "前回の終わっていない依頼が 1 件あります。" ]]' || fail "(c) kitty is not offered: $(ui labels)"
press 閉じる "push button"
wait_for 10 eval '[[ -z $(offer) ]]' || fail "(c) Dismiss left the offer: $(offer)"
close_app
start_app
sleep 1
[[ -z $(offer) ]] || fail "(c) the dismissed request is offered again: $(offer)"
close_app
echo "ok"
