#!/usr/bin/env bash
# The info bar's states that need the user, one window going through them
# (setting.ini is read again at each Start):
#  (a) no API key: it says so, and its Open Settings opens the settings
#      dialog;
#  (b) a key the service refuses: it says so, with Open Settings;
#  (c) a service that cannot be reached: it names the connection error, not
#      a follow-on one;
#  (d) a sign-in the service no longer takes: it says so, and its Sign in…
#      opens the sign-in dialog.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../cli/sign_in_lib.sh"
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_x
# Signed in from the start, with the file the sign-in keeps when there is no
# keyring (start_app keeps the program off the session bus).
printf '{"fullname":"Fake User","oauth_token":"%s","oauth_token_secret":"%s","user_nsid":"12345@N01","username":"fake_user"}' \
  "$access_token" "$access_secret" >"$workdir/signin_token.json"
chmod 600 "$workdir/signin_token.json"

# settings KEY=VALUE...: write_settings, with no retries: the first failure
# ends the request.
settings() {
  write_settings radio_check=1 make_folder=0 "$@"
  echo 'retries = 0' >>"$workdir/setting.ini"
}
ended() { (($(count_of "終わりました。") >= $1)); }
bar_says() { ui_grep labels -qxF -- "$1"; }
start_search() {
  type_into_input "猫"
  press 開始 "push button"
}

# --- (a) ---------------------------------------------------------------------
start_fake_service --stat-fail --no-compress
settings
sed -i 's/^api = GUITESTKEY$/api =/' "$workdir/setting.ini"
start_app
wait_for 10 bar_says "API キーがありません。設定で入れてください。" || fail "(a) the info bar: $(ui labels)"
press 設定を開く "push button"
wait_for 10 eval '[[ -n $(window_titled 設定) ]]' || fail "(a) Open Settings opened no settings dialog"
xdotool windowfocus --sync "$(window_titled 設定)" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_for 10 eval '[[ -z $(window_titled 設定) ]]' || fail "(a) the settings dialog stayed open"

# --- (b) ---------------------------------------------------------------------
settings
start_search
wait_for 30 ended 1 || fail "(b) the run did not end"
wait_for 10 bar_says "API キーが受け付けられませんでした。設定で確かめてください。" ||
  fail "(b) the info bar: $(ui labels)"
ui has 設定を開く "push button" || fail "(b) the info bar has no Open Settings"

# --- (c) ---------------------------------------------------------------------
stop_service
# Nothing listens on port 9 of this machine.
service_base=http://127.0.0.1:9
settings
start_search
wait_for 60 ended 2 || fail "(c) the run did not end"
unreachable() { ui labels | grep -F "サービスに接続できません: " || true; }
wait_for 10 eval '[[ -n $(unreachable) ]]' || fail "(c) the info bar: $(ui labels)"
grep -qi "connect" <<<"$(unreachable)" || fail "(c) the info bar does not name the connection error: $(unreachable)"
! grep -qi "json\|parse" <<<"$(unreachable)" || fail "(c) the info bar names a follow-on error: $(unreachable)"

# --- (d) ---------------------------------------------------------------------
start_fake_service --photos 1 --revoked token_rejected --no-compress
settings_for_sign_in radio_check=1 make_folder=0
echo 'retries = 0' >>"$workdir/setting.ini"
start_search
wait_for 30 ended 3 || fail "(d) the run did not end"
wait_for 10 bar_says "サインインが無効になりました。" || fail "(d) the info bar: $(ui labels)"
press サインイン… "push button"
wait_for 10 eval '[[ -n $(window_titled サインイン) ]]' || fail "(d) the info bar's Sign in… opened no sign-in dialog"
xdotool windowfocus --sync "$(window_titled サインイン)" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_for 10 eval '[[ -z $(window_titled サインイン) ]]' || fail "(d) the sign-in dialog stayed open"
close_app
echo "ok"
