#!/usr/bin/env bash
# The account button's Choose albums… against the fake service's account
# (signed in beforehand through the command line, the token in the working
# folder's file): the albums are listed on the worker while the window
# stays live, the dialog shows each with its photos and videos, and the
# albums checked by keyboard are queued, each named by its title, as album
# requests that ask the service for those albums only. Back up my account
# is then listed as the account's backup; with the service out of reach,
# the info bar says why no album is listed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../cli/sign_in_lib.sh"
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_x
# 12 photos in 3 albums (photo k in album k mod 3, every fourth also in the
# next one), every third a video.
start_fake_service --photos 12 --account-albums 3 --video-every 3 --no-compress
settings_for_sign_in radio_check=2
# A service out of reach is told at once, without retries.
printf 'retries = 0\n' >>"$workdir/setting.ini"
sign_in 123-456-789
((status == 0)) || fail "the sign-in failed: $(cat "$err")"
[[ -f $workdir/signin_token.json ]] || fail "no token was kept"
: >"$scratch/requests"
start_app

asked() { grep -c "^/services/rest/.*method=$1" "$scratch/requests" || true; }
albums_dialog() {
  local w
  for w in $(app_windows); do
    [[ $(xdotool getwindowname "$w" 2>/dev/null) == アルバムを選ぶ ]] && echo "$w" && return
  done
  true
}
has_albums_dialog() { [[ -n $(albums_dialog) ]]; }

press fake_user "push button"
press "アルバムを選ぶ…" "menu item"
wait_for 30 has_albums_dialog || fail "no album dialog: $(cat "$scratch/stdout")"
(($(asked flickr.photosets.getList) >= 1)) || fail "the albums were not asked for"
(($(asked flickr.photosets.getPhotos) == 0)) || fail "an album was fetched before it was chosen"

# Title, photos, videos, the day of the last change; the check box's cell
# reads empty.
cells() { ui cells アルバムを選ぶ; }
wait_for 10 eval '(($(cells | wc -l) == 3))' || fail "the dialog lists: $(cells)"
# Photo k (0..11) is a video for k = 2, 5, 8, 11; album 0 holds 0 3 6 9 8,
# album 1 holds 1 4 7 10 0, album 2 holds 2 5 8 11 4.
expected=$'\talbum 0\t4\t1\n\talbum 1\t5\t0\n\talbum 2\t1\t4'
[[ $(cells | cut -f1-4) == "$expected" ]] || fail "the dialog's rows: $(cells)"
cells | cut -f5 | grep -qvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' && fail "an album without its day: $(cells)"

# album 0 and album 2, checked by keyboard, then queued.
focus アルバムを選ぶ table
xdotool key --clearmodifiers Home space Down Down space
press キューに入れる "push button"
wait_for 10 eval '! has_albums_dialog' || fail "the dialog stayed open"
wait_for 60 eval '(($(count_of "終わりました。") >= 2))' || fail "the albums' run did not end"

# The list follows the run on a timer: both rows ended, each named by its
# album's title.
rows() { ui cells "$name_list"; }
ended_row() { rows | grep -qF $'完了\t'"$1"$'\tアルバム\t'; }
for title in "album 0" "album 2"; do
  wait_for 10 ended_row "$title" || fail "no ended album row named '$title': $(rows)"
done
rows | grep -qF $'\talbum 1\t' && fail "album 1 was queued: $(rows)"
# Ended, a row no longer tells what its request is doing.
rows | grep "^完了" | cut -f11 | grep -q . && fail "a finished row still says what it does: $(rows)"
for id in 72157000000000000 72157000000000002; do
  grep -q "method=flickr.photosets.getPhotos.*photoset_id=$id" "$scratch/requests" ||
    fail "album $id was not asked for"
done
grep -q "photoset_id=72157000000000001" "$scratch/requests" && fail "album 1 was asked for"

# Back up my account: a row of the kind Account, named for who is signed in.
press fake_user "push button"
press "自分のアカウントをバックアップ" "menu item"
wait_for 60 eval '(($(count_of "終わりました。") >= 3))' || fail "the backup did not end"
account_row() { rows | grep -qF $'\tアカウントのバックアップ（fake_user）\tアカウント\t'; }
wait_for 10 account_row || fail "no Account row for the backup: $(rows)"

# The service out of reach: the info bar says why the albums are not
# listed, and no dialog opens.
stop_service
press fake_user "push button"
press "アルバムを選ぶ…" "menu item"
wait_for 30 eval '(($(count_of "終わりました。") >= 4))' || fail "the listing did not end"
not_listed() { ui_grep labels -q "^アルバムの一覧を取得できませんでした: .*127\.0\.0\.1"; }
wait_for 10 not_listed || fail "no info bar for the failed listing: $(ui labels)"
has_albums_dialog && fail "a dialog opened for the failed listing"
close_app
echo "ok"
