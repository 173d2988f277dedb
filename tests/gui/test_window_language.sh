#!/usr/bin/env bash
# The window speaks the locale's language:
#  (a) under LANG=en_US.UTF-8 (whether or not the machine has that locale)
#      its buttons and mode buttons carry their English labels;
#  (b) a search logs English lines, the same in the log and on standard
#      output, and ver's box says "Quillaby version N";
#  (c) under LANG=C the labels are the Japanese ones.
source "$(dirname "$0")/lib.sh"

test_program=$QUILLABY_BUILD_DIR/ondata_test
[[ -x $test_program ]] || fail "$test_program is not built"
start_x
start_fake_service --photos 2 --no-compress
write_settings radio_check=1 make_folder=0

# --- (a) and (c): the labels, read from the window object -------------------------
# labels_in LOCALE LANGUAGE: the window built under LANG=LOCALE shows LANGUAGE.
labels_in() {
  (cd "$workdir" && env -u DBUS_SESSION_BUS_ADDRESS LANG=$1 QUILLABY_TEST_LANGUAGE=$2 timeout 120 "$test_program" \
    --gtest_filter='WindowText.*' >"$scratch/labels.log" 2>&1) ||
    fail "labels under LANG=$1: $(cat "$scratch/labels.log")"
}
labels_in en_US.UTF-8 en
labels_in C ja

# --- (b) -------------------------------------------------------------------------
export LANG=en_US.UTF-8
name_input=Find: name_log=Log name_list=Requests name_menu=Menu name_close=Close
start_app
focus "$name_input"
xdotool type --delay 50 "cat"
press Start "push button"
wait_for 30 eval '(($(count_of "Finished.") == 1))' || fail "(b) the run did not end in English"
for line in "Downloading cat." "Page 1" "Photos in all: 2" "Photos handled so far: 0" \
  "Photos on this page: 2" "Downloading $service_base/img/10001_o.jpg."; do
  (($(count_of "$line") == 1)) || fail "(b) no line '$line'"
done
# The log holds the lines from the run's first on (the lines before it are
# written to standard output only).
[[ $(log_text) == "$(sed -n '/^Downloading cat\.$/,$p' "$scratch/stdout")" ]] ||
  fail "(b) the log shows: $(log_text)"
import -window "$frame" "$artifacts/window-en.png"

version=$("$program" --version)
open_version_box Version
version_box_says "Quillaby version ${version#quillaby }" || fail "(b) the version box shows: $(ui labels)"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key Escape
wait_for 10 eval '! has_dialog' || fail "(b) Escape did not close the version box"
close_app
echo "ok"
