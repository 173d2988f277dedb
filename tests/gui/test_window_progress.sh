#!/usr/bin/env bash
# The gauge as the window draws it: it fills step by step while one long
# transfer streams in (a photo of 20 slow pieces, about 3 s), and is full
# when the search has ended.
source "$(dirname "$0")/lib.sh"

start_x
start_fake_service --photos 1 --image-bytes 1310720 --slow-ms 150
write_settings radio_check=1 make_folder=0
start_app

# The gauge's pixels (it sits at 320,150, 165 x 20, on a frame at 0,0).
gauge() { import -window root -crop 165x20+320+150 rgb:- | md5sum | cut -c1-32; }
empty=$(gauge)

click 160 45
xdotool type --delay 50 "猫"
click 40 85
wait_for 30 grep -q '^/img/' "$scratch/requests" || fail "the image was not requested"

# Sampled while the transfer lasts: each new picture is a move.
declare -A seen=()
for ((k = 0; k < 40; ++k)); do
  (($(count_of "終わりました。") == 0)) || break
  picture=$(gauge)
  [[ $picture == "$empty" ]] || seen[$picture]=1
  sleep 0.25
done
((${#seen[@]} >= 3)) || fail "the gauge moved ${#seen[@]} times during a 3 s transfer"

wait_for 30 eval '(($(count_of "終わりました。") == 1))' || fail "the run did not end"
[[ -f $workdir/download/10001_o.jpg ]] || fail "the photo was not saved: $(ls -R "$workdir")"
sleep 0.5
full=$(gauge)
[[ $full != "$empty" ]] || fail "the gauge is empty after the search"
close_app
echo "ok"
