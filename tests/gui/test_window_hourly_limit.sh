#!/usr/bin/env bash
# The API's limits as the window tells them:
#  (a) the minute's budget (60 calls) reached during a search of more pages
#      than that, with no pause between pages: the running row counts the
#      wait down ("N 秒待っています") while the info bar stays clear, since a
#      wait of under a minute needs nothing from the user; Stop during the
#      wait ends it;
#  (b) a service that answers every page 429, as it does once the key's hour
#      is used up: after the retries the request ends on the hourly limit,
#      and the info bar says so with the time it goes on.
source "$(dirname "$0")/lib.sh"

start_x
start_fake_service --photos 1300 --per-page 20 --image-bytes 5000 --no-compress
write_settings radio_check=1 make_folder=0
start_app

type_into_input 猫
xdotool key --clearmodifiers Return
waits() { grep -E '^APIの利用上限に達したので、[0-9]+秒待ちます。$' "$scratch/stdout" || true; }
wait_for 120 eval '[[ -n $(waits) ]]' || fail "the run never waited for the budget"
counting() { ui_grep "cells $name_list" -qE $'^実行中\t猫\t.*\t[0-9]+ 秒待っています$'; }
wait_for 10 counting || fail "the row does not count the wait down: $(ui cells "$name_list")"
limit_bar() { ui_grep labels -E '^1 時間あたりの上限に達しました。[0-9]{2}:[0-9]{2} に続けます。$'; }
! limit_bar >/dev/null || fail "the minute's wait showed the hour's bar: $(ui labels)"
(($(count_of "終わりました。") == 0)) || fail "the run ended before the test stopped it"

xdotool windowfocus --sync "$frame"
xdotool key --clearmodifiers Escape
wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "Stop did not end the wait"
wait_for 10 ui_grep labels -q "で停止しました。" || fail "the bar does not tell of the stop: $(ui labels)"
close_app

start_fake_service --photos 20 --per-page 20 --image-bytes 5000 --no-compress --rate-limited
write_settings radio_check=1 make_folder=0
printf 'retries = 1\n' >>"$workdir/setting.ini"
start_app
type_into_input 猫
xdotool key --clearmodifiers Return
wait_for 60 eval '(($(count_of "終わりました。") == 1))' || fail "the limited run did not end"
wait_for 10 limit_bar >/dev/null || fail "no info bar for the hour's limit: $(ui labels)"
shown=$(limit_bar | grep -oE '[0-9]{2}:[0-9]{2}')
# Retry-After: 1 from about now, give or take the minute it was said in.
ok_time=
for s in -60 0 60; do
  [[ $(date -d "+$s seconds" +%H:%M) == "$shown" ]] && ok_time=1
done
[[ -n $ok_time ]] || fail "the bar says $shown for a limit that ends about $(date +%H:%M)"
close_app
echo "ok"
