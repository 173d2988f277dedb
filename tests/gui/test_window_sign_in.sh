#!/usr/bin/env bash
# The window's account button against the fake service: signed out it reads
# サインイン… and opens the dialog, which fetches the address, takes the
# code, signs in and keeps the token (in the working folder's file: no
# session bus here); a run is then signed and sees the private photos; the
# button then bears the user's name, and its Sign out… asks before it signs
# out.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../cli/sign_in_lib.sh"
# start_app keeps the program off the session bus: no desktop keyring.
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
token_file=$workdir/signin_token.json

start_x
start_fake_service --photos 3 --private 2 --require-signatures --no-compress
settings_for_sign_in radio_check=1
start_app

dialog_id() { window_titled サインイン; }
has_dialog() { [[ -n $(dialog_id) ]]; }
asked() { grep -q "^/services/oauth/$1" "$scratch/requests"; }
logged() { (($(count_of "$1") >= 1)); }

press サインイン… "push button"
wait_for 30 has_dialog || fail "no sign-in dialog"
wait_for 30 asked request_token || fail "the dialog did not ask for a request token"
dialog=$(dialog_id)
# The code field has the focus once the address is there.
sleep 0.5
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool type --delay 50 ' 123-456-789 '
xdotool key Return
wait_for 30 logged "fake_user としてサインインしました。" || fail "not signed in"
wait_for 10 eval '! has_dialog' || fail "the dialog stayed open"
[[ $(stat -c %a "$token_file" 2>/dev/null) == 600 ]] || fail "no owner-only token file"

# A run: signed, with the private photos.
focus "$name_input"
xdotool type --delay 50 '猫'
press 開始 "push button"
wait_for 30 logged "終わりました。" || fail "the run did not end"
expect_signed_in_once "run"
[[ -f $workdir/download/猫/20001_o.jpg ]] || fail "the private photo was not saved"
no_secret_in "$scratch/stdout" "$workdir/download"

# Signed in, the button bears the name; its menu's Sign out… asks first:
# Cancel keeps the sign-in, the question's Sign out ends it.
press fake_user "push button"
press サインアウト… "menu item"
press キャンセル "push button"
sleep 1
[[ -f $token_file ]] || fail "declining the question signed out"
press fake_user "push button"
press サインアウト… "menu item"
press サインアウト "push button"
wait_for 10 logged "サインアウトしました。" || fail "no sign-out"
[[ ! -e $token_file ]] || fail "the token file is still there"
has_dialog && fail "signing out opened the dialog"

close_app
echo "ok"
