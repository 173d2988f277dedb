#!/usr/bin/env bash
# The log and the page field as the worker drives them: the page number goes
# to the page field; Stop during a search with mes_clear = 1 empties the log,
# and the line logged after that stands alone in it, while standard output
# keeps every line. The program stays open after the run.
source "$(dirname "$0")/lib.sh"

start_x
start_service hold
write_settings radio_check=1 make_folder=0 mes_clear=1
start_app

focus "$name_input"
xdotool type --delay 50 "猫"
press 開始 "push button"
wait_for 30 test -s "$scratch/requests" || fail "the search was not requested"
press 停止 "push button"
touch "$scratch/release"
ran() { (($(count_of "終わりました。") == 1)); }
wait_for 30 ran || fail "the run did not end"

for line in "猫をダウンロードします。" "1ページ目" "終わりました。"; do
  (($(count_of "$line") == 1)) || fail "standard output lacks '$line'"
done

# select_all NAME: selects all text of the field named NAME; it lands in
# PRIMARY.
select_all() {
  printf 'stale' | xclip -selection primary >/dev/null 2>&1
  focus "$1"
  xdotool key --clearmodifiers ctrl+a
  wait_for 10 eval '[[ $(primary_text) != stale ]]' || fail "nothing selected in $1"
}

select_all "$name_log"
[[ $(primary_text) == "終わりました。" ]] || fail "the log holds '$(primary_text)'"

select_all "ページ:"
[[ $(primary_text) == 1 ]] || fail "the page field holds '$(primary_text)'"

kill -0 "$app_pid" 2>/dev/null || fail "the program ended with the run"
press_close
wait_exit 30
((exit_status == 0)) || fail "Close: exit status $exit_status"
echo "ok"
