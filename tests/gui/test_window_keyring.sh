#!/usr/bin/env bash
# Signing in while the desktop's keyring never answers (a stand-in Secret
# Service on the test's own session bus that stops replying, as a keyring
# waiting for its password in a window nobody sees): once the code is taken
# and the token is being stored, the dialog says after a moment that it
# waits for the keyring, and Cancel closes it at once; nothing is signed in,
# and the window still closes with status 0.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../cli/sign_in_lib.sh"
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_x
# Until $scratch/silent exists the stand-in refuses every call at once, so
# the program starts without a kept sign-in.
bus_stand_in --secrets "$scratch/silent"
app_bus=session
start_fake_service --photos 1 --no-compress
settings_for_sign_in radio_check=1
start_app

dialog_id() { window_titled サインイン; }
has_dialog() { [[ -n $(dialog_id) ]]; }
asked() { grep -q "^/services/oauth/$1" "$scratch/requests"; }
says() { ui_grep labels -qxF -- "$1"; }

touch "$scratch/silent"
press サインイン… "push button"
wait_for 30 has_dialog || fail "no sign-in dialog"
wait_for 30 asked request_token || fail "the dialog did not ask for a request token"
# The code field has the focus once the address is there.
sleep 0.5
xdotool windowfocus --sync "$(dialog_id)" 2>/dev/null || true
xdotool type --delay 50 '123-456-789'
xdotool key --clearmodifiers Return
wait_for 30 asked access_token || fail "the dialog did not exchange the code"
waiting_text="デスクトップのキーリングを待っています（パスワードを尋ねる画面が開いているかもしれません）。キャンセルですぐに閉じられます。"
wait_for 10 says "$waiting_text" || fail "the dialog does not tell of the keyring: $(ui labels)"
press キャンセル "push button"
wait_for 3 eval '! has_dialog' || fail "Cancel did not close the dialog while the keyring was silent"

ui has サインイン… "push button" || fail "the account button does not read Sign in… after Cancel"
[[ ! -e $workdir/signin_token.json ]] || fail "a token file was left after Cancel"
(($(count_of "fake_user としてサインインしました。") == 0)) || fail "the window says it signed in"
close_app
echo "ok"
