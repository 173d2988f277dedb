#!/usr/bin/env bash
# The window through AT-SPI and the keyboard only:
#  (a) every control is found by the name a person reads beside it;
#  (b) Alt+T picks the tag mode, Enter in the field starts, F6 and Ctrl+L
#      give the field back with its text selected;
#  (c) a queue of three made during a slow run, each in the mode shown when
#      it was made: Delete removes the second, Alt+Up moves the third before
#      it; each request reaches the service in its own mode;
#  (d) a request that finds nothing says so in the info bar, and the
#      status row names the download folder.
# The searches reach a stand-in that records them and answers nothing
# useful: what counts is what was asked, in which order and mode.
source "$(dirname "$0")/lib.sh"

start_x
# Every search is held until $scratch/release exists: the first stays
# under way while the queue is made and changed.
start_service hold
write_settings radio_check=1 make_folder=0
start_app

# --- (a) ---------------------------------------------------------------------
for control in "入力:|text" "開始|push button" "停止|push button" "貼る|push button" \
  "サインイン…|push button" "メニュー|push button" "ユーザー画像(U)|radio button" \
  "検索(S)|radio button" "タグ(T)|radio button" "地名(P)|radio button" "ページ:|text" \
  "問題だけ|check box" "ログを保存…|push button" "ログ|text"; do
  ui has "${control%|*}" "${control#*|}" || fail "(a) no ${control#*|} named '${control%|*}'"
done
# No request yet: the list's place says what to type.
ui_grep labels -q "^ユーザー名、検索語、タグ、地名" || fail "(a) no empty state: $(ui labels)"

# --- (b) ---------------------------------------------------------------------
xdotool windowfocus --sync "$frame"
focus "$name_input"
xdotool key --clearmodifiers alt+t
wait_for 10 ui checked "タグ(T)" || fail "(b) Alt+T did not pick the tag mode"
focus "$name_input"
xdotool type --delay 50 "猫"
xdotool key --clearmodifiers Return
searches() { grep '^/services/rest/' "$scratch/requests" || true; }
wait_for 20 eval '[[ -n $(searches) ]]' || fail "(b) Enter did not start"
for key in F6 ctrl+l; do
  focus "$name_log"
  printf 'stale' | xclip -selection primary >/dev/null 2>&1
  xdotool key --clearmodifiers "$key"
  wait_for 10 eval '[[ $(primary_text) == 猫 ]]' || fail "(b) $key: the field's text is not selected"
done

# --- (c) ---------------------------------------------------------------------
# Queued while 猫 still waits for its page: 犬 (search), 鳥 (user), 魚
# (search again).
queue() {
  press "$2" "radio button"
  type_into_input "$1"
  xdotool key --clearmodifiers Return
}
queue 犬 "検索(S)"
queue 鳥 "ユーザー画像(U)"
queue 魚 "検索(S)"
rows() { ui cells "$name_list"; }
wait_for 10 eval '(($(rows | grep -c "^待ち") == 3))' || fail "(c) the queue shows: $(rows)"
focus "$name_list"
# The second queued row (鳥), then Delete.
row_of() { rows | grep -n $'\t'"$1"$'\t' | cut -d: -f1; }
xdotool key --clearmodifiers Home
for ((k = 1; k < $(row_of 鳥); ++k)); do xdotool key --clearmodifiers Down; done
xdotool key --clearmodifiers Delete
wait_for 10 eval '[[ -z $(row_of 鳥) ]]' || fail "(c) Delete left: $(rows)"
# 魚 before 犬.
xdotool key --clearmodifiers Home
for ((k = 1; k < $(row_of 魚); ++k)); do xdotool key --clearmodifiers Down; done
xdotool key --clearmodifiers alt+Up
wait_for 10 eval '(($(row_of 魚) < $(row_of 犬)))' || fail "(c) Alt+Up left: $(rows)"
# The radio now says user: the queued requests keep their own modes.
press "ユーザー画像(U)" "radio button"
touch "$scratch/release"
wait_for 60 eval '(($(count_of "終わりました。") == 1))' || fail "(c) the run did not end"
[[ $(searches | sed -n 1p) == *"&tags=%E7%8C%AB"* ]] || fail "(c) 猫 was not a tag search: $(searches)"
[[ $(searches | sed -n 2p) == *"&text=%E9%AD%9A"* ]] || fail "(c) 魚 did not run second, as a search: $(searches)"
[[ $(searches | sed -n 3p) == *"&text=%E7%8A%AC"* ]] || fail "(c) 犬 did not run third, as a search: $(searches)"
! searches | grep -qF "%E9%B3%A5" || fail "(c) the removed 鳥 was asked for: $(searches)"

# --- (d) ---------------------------------------------------------------------
told() { ui_grep labels -qF "「犬」には何も見つかりませんでした。"; }
wait_for 10 told || fail "(d) the info bar does not tell of nothing found: $(cat "$scratch/labels" | od -c | head -20)"
ui has "$workdir/download" || fail "(d) the status row does not name $workdir/download"
close_app
echo "ok"
