#!/usr/bin/env bash
# Requests entered in the real window reach the service with the selected
# mode: Paste takes the clipboard's UTF-8 text, Start the typed text; the
# initial mode comes from radio_check and every click on a mode button counts.
source "$(dirname "$0")/lib.sh"

start_x
start_service
write_settings radio_check=2 make_folder=0
start_app

# run_ends N: waits until the Nth run has logged its last line.
ran() { (($(count_of "終わりました。") >= $1)); }
# requested PARAMETER: the stand-in service received a search with it.
requested() { grep -qF -- "$1" "$scratch/requests"; }

# Each row: how the text enters, the mode button to click first (its name, or "-"
# for the initial tag mode from radio_check = 2), the text, the start line
# logged and the parameter of the search request.
rows=(
  "paste|-|猫|猫をダウンロードします。|&tags=%E7%8C%AB"
  "start|検索(S)|犬|犬をダウンロードします。|&text=%E7%8A%AC"
  "paste|ユーザー画像(U)|12345@N01|12345@N01をダウンロードします。|&user_id=12345@N01"
  "start|タグ(T)|青 空|青 空をダウンロードします。|&tags=%E9%9D%92%20%E7%A9%BA"
)
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r how radio text line parameter <<<"$row"
  n=$((n + 1))
  [[ $radio == - ]] || press "$radio" "radio button"
  if [[ $how == paste ]]; then
    printf '%s' "$text" | xclip -selection clipboard >/dev/null 2>&1
    press 貼る "push button"
  else
    focus "$name_input"
    xdotool key ctrl+a BackSpace
    xdotool type --delay 50 "$text"
    press 開始 "push button"
  fi
  wait_for 30 ran "$n" || fail "row $n ($row): the run did not end"
  (($(count_of "$line") == 1)) || fail "row $n ($row): no line '$line'"
  requested "$parameter" || fail "row $n ($row): no request with '$parameter': $(cat "$scratch/requests")"
done

press_close
wait_exit 30
((exit_status == 0)) || fail "Close: exit status $exit_status"
echo "ok"
