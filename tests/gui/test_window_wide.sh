#!/usr/bin/env bash
# On a large screen (1680x1200):
#  (a) the wheel over every choice and number of the settings dialog, on
#      every page, with the focus elsewhere, changes none of them, and the
#      file stays as it was;
#  (b) at 1600x1000, in Japanese and in English, nothing in the window leaves
#      the frame or covers another control, and GTK prints no Gtk-CRITICAL.
source "$(dirname "$0")/lib.sh"

start_x 1680x1200
start_service
write_settings radio_check=1
cp "$workdir/setting.ini" "$scratch/original"
start_app

# --- (a) ---------------------------------------------------------------------
open_settings_from_menu
wait_for 10 has_dialog || fail "(a) Settings… opened no dialog"
dialog=$(dialog_id)
# values: what every choice and number of the page shown holds, one a line.
values() {
  local role
  for role in "combo box" "spin button"; do ui list "$role" | cut -f2; done
}
# wheel_over: the wheel turned both ways over every choice and number of
# the page shown; the pointer only moves, so none of them takes the focus.
wheel_over() {
  local role x y w h
  for role in "combo box" "spin button"; do
    while read -r x y w h; do
      xdotool mousemove $((x + w / 2)) $((y + h / 2)) click --repeat 2 4 click --repeat 2 5
    done < <(ui list "$role" | cut -f1)
  done
}
mapfile -t tabs < <(ui list "page tab" | cut -f2)
((${#tabs[@]} >= 5)) || fail "(a) the dialog's pages: ${tabs[*]}"
turned=0
for tab in "${tabs[@]}"; do
  ui tab "$tab" "page tab" || fail "(a) could not show the page '$tab'"
  # The focus is on OK: the controls are wheeled without it.
  focus OK "push button"
  sleep 0.3
  before=$(values)
  [[ -z $before ]] && continue
  turned=$((turned + $(wc -l <<<"$before")))
  wheel_over
  sleep 0.3
  after=$(values)
  [[ $after == "$before" ]] || fail "(a) the wheel changed the page '$tab': $(diff <(echo "$before") <(echo "$after"))"
done
((turned >= 5)) || fail "(a) only $turned choices and numbers were found on the pages: ${tabs[*]}"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_for 10 eval '! has_dialog' || fail "(a) Escape did not close the dialog"
cmp -s "$workdir/setting.ini" "$scratch/original" || fail "(a) the settings file changed"
close_app

# --- (b) ---------------------------------------------------------------------
for language in ja en; do
  if [[ $language == en ]]; then
    export LANG=en_US.UTF-8
    name_input=Find: name_log=Log name_list=Requests
  fi
  start_app
  laid_out_at 1600 1000 1600x1000 "(b, $language)"
  import -window "$frame" "$artifacts/window-1600x1000-$language.png"
  close_app
  ! grep -q 'Gtk-CRITICAL' "$scratch/stderr" ||
    fail "(b, $language) GTK complained: $(grep Gtk-CRITICAL "$scratch/stderr")"
done
echo "ok"
