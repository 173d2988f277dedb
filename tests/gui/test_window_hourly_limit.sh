#!/usr/bin/env bash
# The API's budget reached during a run: while the run waits for it, the
# info bar says so with the time the run goes on (the one the log's wait
# gives); Stop during the wait ends it, and the bar then tells of the stop
# instead. The budget reached here is the minute's (60 calls), which the
# same wait, and the same bar, stand for: a search of more pages than that,
# with no pause between pages.
source "$(dirname "$0")/lib.sh"

start_x
start_fake_service --photos 1300 --per-page 20 --image-bytes 5000 --no-compress
write_settings radio_check=1 make_folder=0
start_app

type_into_input 猫
xdotool key --clearmodifiers Return
waits() { grep -E '^APIの利用上限に達したので、[0-9]+秒待ちます。$' "$scratch/stdout" || true; }
wait_for 120 eval '[[ -n $(waits) ]]' || fail "the run never waited for the budget"
seconds=$(waits | head -n 1 | grep -oE '[0-9]+')
limit_bar() { ui_grep labels -E '^1 時間あたりの上限に達しました。[0-9]{2}:[0-9]{2} に続けます。$'; }
wait_for 10 limit_bar >/dev/null || fail "no info bar for the limit: $(ui labels)"
shown=$(limit_bar | grep -oE '[0-9]{2}:[0-9]{2}')
# The minute it goes on, give or take the one the wait began in.
ok_time=
for s in $((seconds - 60)) "$seconds" $((seconds + 60)); do
  [[ $(date -d "+$s seconds" +%H:%M) == "$shown" ]] && ok_time=1
done
[[ -n $ok_time ]] || fail "the bar says $shown for a wait of $seconds s from $(date +%H:%M)"
(($(count_of "終わりました。") == 0)) || fail "the run ended before the test stopped it"

xdotool windowfocus --sync "$frame"
xdotool key --clearmodifiers Escape
wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "Stop did not end the wait"
wait_for 10 eval '! limit_bar >/dev/null' || fail "the limit's bar stayed after Stop: $(ui labels)"
ui_grep labels -q "で停止しました。" || fail "the bar does not tell of the stop: $(ui labels)"
close_app
echo "ok"
