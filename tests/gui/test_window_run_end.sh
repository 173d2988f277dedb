#!/usr/bin/env bash
# A run's figures and its end, against a fake service throttled to one file
# at a time, each 100,000 bytes in two pieces 250 ms apart (at most 4
# files/s):
#  (a) while the window is inactive: the status row's rate is within 20 %
#      of the rate the fake delivered (the files saved over the time since
#      Start, measured by the test), in files and in MB per second; the end is one
#      desktop notification (Notify on the test's own session bus) with the
#      counts and an Open folder action, which opens the download folder; the status row's API count is the
#      number of API requests the fake saw;
#  (b) Stop keeps the row's count, and the info bar says where it stopped;
#  (c) the row's Run again goes on from there: the files saved before are
#      already there and not fetched again; the info bar's counts say so,
#      the window being active no notification is sent, and the info bar's
#      Open folder opens the download folder.
source "$(dirname "$0")/lib.sh"

start_x
opener_stand_in
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The program sees the session bus, where the notifications go. The stand-in
# keyring there refuses every call at once: no token is kept, and no
# desktop keyring is started for the program.
bus_stand_in --notifications "$scratch/notified" --invoke --secrets "$scratch/never"
app_bus=session

slow_service() {
  start_fake_service --photos "$1" --per-page "$1" --image-bytes 100000 --slow-ms 250 --no-compress
  write_settings radio_check=1 make_folder=0
  # write_settings ends the file in its [advanced] section.
  echo 'connections = 1' >>"$workdir/setting.ini"
}
saved_files() { find "$workdir/download" -name '*.jpg' -type f 2>/dev/null | wc -l; }
ended() { (($(count_of "終わりました。") >= $1)); }
rows() { ui cells "$name_list"; }
api_requests() { grep -c '^/services/rest/' "$scratch/requests" || true; }
# within VALUE EXPECTED: VALUE is within 20 % of EXPECTED.
within() { awk -v v="$1" -v e="$2" 'BEGIN { exit !(v >= 0.8 * e && v <= 1.2 * e) }'; }
notifications() { cat "$scratch/notified" 2>/dev/null || true; }

# --- (a) ---------------------------------------------------------------------
slow_service 40
start_app
type_into_input "猫"
xmessage -title elsewhere "elsewhere" &
other_pid=$!
other_window() { xdotool search --onlyvisible --name "^elsewhere\$" 2>/dev/null | head -n 1; }
wait_for 20 eval '[[ -n $(other_window) ]]' || fail "(a) no other window to be in"
xdotool windowactivate --sync "$(other_window)" 2>/dev/null || true
wait_for 10 eval '[[ $(xdotool getactivewindow) == "$(other_window)" ]]' || fail "(a) the other window is not active"
now() { date +%s.%N; }
started=$(now)
press 開始 "push button"
wait_for 30 eval '(($(saved_files) >= 20))' || fail "(a) the run saved $(saved_files) files"
# What the fake delivered so far, measured here around the reading of the
# status row: the files in the folder over the time since Start.
files_before=$(saved_files) time_before=$(now)
rate_text=$(ui labels | grep -E '^[0-9.]+ ファイル/秒, [0-9.]+ MB/秒$' || true)
files_after=$(saved_files) time_after=$(now)
[[ -n $rate_text ]] || fail "(a) no rate in the status row: $(ui labels)"
delivered=$(awk -v a="$files_before" -v b="$files_after" -v s="$started" -v t="$time_before" -v u="$time_after" \
  'BEGIN { printf "%.3f", (a + b) / 2 / ((t + u) / 2 - s) }')
read -r files_rate _ megabytes_rate _ <<<"$rate_text"
within "$files_rate" "$delivered" || fail "(a) the rate reads '$rate_text'; the fake delivered $delivered files/s"
within "$megabytes_rate" "$(awk -v r="$delivered" 'BEGIN { print r * 0.1 }')" ||
  fail "(a) the rate reads '$rate_text'; the fake delivered $delivered files of 0.1 MB a second"
wait_for 60 ended 1 || fail "(a) the run did not end"
[[ $(xdotool getactivewindow) == "$(other_window)" ]] || fail "(a) the window was activated during the run"
wait_for 10 eval '[[ -n $(notifications) ]]' || fail "(a) no notification for the end in an inactive window"
(($(notifications | wc -l) == 1)) || fail "(a) more than one notification: $(notifications)"
IFS=$'\t' read -r summary body actions <<<"$(notifications)"
[[ $summary == Quillaby ]] || fail "(a) the notification's title: $summary"
[[ $body == "40 件保存、0 件失敗、0 件は既存 · 4.0 MB を "*" 秒で" ]] || fail "(a) the notification says: $body"
[[ $actions == *"フォルダーを開く"* ]] || fail "(a) the notification offers: $actions"
# The stand-in chose the action.
wait_for 10 opened "$workdir/download" ||
  fail "(a) the notification's Open folder did not open $workdir/download; asked: $(cat "$scratch/opened" 2>/dev/null)"
budget_told() { ui_grep labels -qxF "API $(api_requests) / 3,600 この 1 時間"; }
wait_for 10 budget_told ||
  fail "(a) the fake saw $(api_requests) API requests; the status row: $(ui labels | grep '^API')"
kill "$other_pid" 2>/dev/null || true
close_app

# --- (b) ---------------------------------------------------------------------
rm -rf "$workdir/download"
: >"$scratch/notified"
slow_service 12
start_app
type_into_input "猫"
press 開始 "push button"
wait_for 30 eval '(($(saved_files) >= 3))' || fail "(b) the run saved $(saved_files) files"
press 停止 "push button"
wait_for 30 ended 1 || fail "(b) the run did not stop"
kept=$(saved_files)
((kept >= 3 && kept < 12)) || fail "(b) $kept files saved before Stop took"
saved_before=$(find "$workdir/download" -name '*.jpg' -type f -printf '%f\n' | cut -d_ -f1)
row_kept() { rows | tail -n 1 | grep -qE "^停止"$'\t'"猫"$'\t'"検索"$'\t'"[0-9]*"$'\t'"$kept / 12"$'\t[^\t]*\t'"$kept"$'\t'; }
wait_for 10 row_kept || fail "(b) after Stop with $kept saved, the rows read: $(rows)"
stop_told() { ui_grep labels -qxF "12 件中 $kept 件で停止しました。もう一度「開始」すると続きから進みます。"; }
wait_for 10 stop_told || fail "(b) the info bar after Stop: $(ui labels)"

# --- (c) ---------------------------------------------------------------------
focus "$name_list"
xdotool key --clearmodifiers End Menu
press "もう一度実行" "menu item"
wait_for 60 ended 2 || fail "(c) Run again did not run to its end"
(($(saved_files) == 12)) || fail "(c) $(saved_files) files after Run again"
left=$((12 - kept))
row_again() { rows | tail -n 1 | grep -qE "^完了"$'\t'"猫"$'\t'"検索"$'\t'"[0-9]*"$'\t'"12 / 12"$'\t[^\t]*\t'"$left"$'\t'"$kept"$'\t'"0"$'\t'; }
wait_for 10 row_again || fail "(c) Run again's row: $(rows)"
for id in $saved_before; do
  (($(grep -c "^/img/${id}_o.jpg" "$scratch/requests") == 1)) || fail "(c) $id, saved before Stop, was fetched again"
done
end_told() { ui_grep labels -qE "^$left 件保存、0 件失敗、$kept 件は既存 · [0-9.]+ KB を [0-9]+ 秒で\$"; }
wait_for 10 end_told || fail "(c) the info bar's counts: $(ui labels)"
sleep 1
[[ -z $(notifications) ]] || fail "(c) a notification though the window is active: $(notifications)"
rm -f "$scratch/opened"
press フォルダーを開く "push button"
wait_for 10 opened "$workdir/download" ||
  fail "(c) Open folder did not open $workdir/download; asked: $(cat "$scratch/opened" 2>/dev/null)"
close_app
echo "ok"
