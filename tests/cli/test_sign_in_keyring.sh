#!/usr/bin/env bash
# Signing in with a Secret Service there: a gnome-keyring-daemon of the
# test's own on a private session bus (dbus-run-session), its new keyring
# unlocked with a password on standard input. The token goes to the keyring
# and nowhere on disk in the working folder; a run finds it there; sign-out
# removes it. Fails, never skips, when the keyring cannot be had.
source "$(dirname "$0")/../gui/lib.sh"
source "$(dirname "$0")/sign_in_lib.sh"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# The keyring's files and the bus's runtime folder, both the test's own.
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

start_fake_service --photos 3 --private 2 --require-signatures --no-compress
settings_for_sign_in
export service_base workdir scratch cli out err consumer_secret access_token access_secret

# Everything that needs the keyring runs on the private bus, which ends
# (and the keyring daemon with it) when this script part ends.
cat >"$scratch/on_bus.sh" <<'INNER'
set -euo pipefail
source "$QUILLABY_SOURCE_DIR/tests/gui/lib.sh" >/dev/null
trap - EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$QUILLABY_SOURCE_DIR/tests/cli/sign_in_lib.sh"
export scratch=$OUTER_SCRATCH workdir=$OUTER_WORKDIR out=$OUTER_SCRATCH/stdout err=$OUTER_SCRATCH/stderr
count_of() { grep -cxF -- "$1" "$out" || true; }

[[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || fail "dbus-run-session gave no session bus"
# In the foreground, so it stays this script's child and is ended (and
# reaped) here rather than left to whatever adopts a daemon.
printf 'keyring password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/keyring.log" 2>&1 &
keyring_pid=$!
trap 'kill "$keyring_pid" 2>/dev/null || true; wait "$keyring_pid" 2>/dev/null || true' EXIT
# Asked before it holds its name, the bus would start a second daemon.
owns_name() {
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
wait_for 30 owns_name || fail "gnome-keyring-daemon did not start: $(cat "$scratch/keyring.log")"
# The keyring answers before the program asks it.
probe() {
  printf 'probe' | timeout 5 secret-tool store --label=probe quillaby-test probe 2>/dev/null &&
    [[ $(timeout 5 secret-tool lookup quillaby-test probe) == probe ]]
}
wait_for 30 probe || fail "the Secret Service does not answer: $(cat "$scratch/keyring.log")"

sign_in ' 123-456-789'
((status == 0)) || fail "sign-in: exit status $status: $(cat "$err")"
[[ $(tail -n 1 "$out") == "fake_user としてサインインしました。" ]] || fail "sign-in: $(cat "$out")"
[[ ! -e $workdir/signin_token.json ]] || fail "the token went to the file though the keyring answered"
kept=$(timeout 20 secret-tool lookup service "$service_base")
grep -qF "\"$access_token\"" <<<"$kept" || fail "the keyring does not hold the token: $kept"

run_cli --mode search 猫
((status == 0)) || fail "signed run: exit status $status"
expect_signed_in_once "signed run"
[[ -f $workdir/download/猫/20001_o.jpg ]] || fail "the private photo was not saved"
no_secret_in "$out" "$err" "$workdir/download"
! grep -qF -e "$access_token" -e "$access_secret" "$workdir/setting.ini" || fail "the token is in setting.ini"

run_cli --sign-out
[[ $(cat "$out") == "サインアウトしました。" ]] || fail "sign-out: $(cat "$out")"
! timeout 20 secret-tool lookup service "$service_base" >/dev/null || fail "the keyring still holds the token"
printf '\nON_BUS_PASS\n'
INNER
OUTER_SCRATCH=$scratch OUTER_WORKDIR=$workdir timeout 300 dbus-run-session -- bash "$scratch/on_bus.sh" \
  >"$scratch/bus.log" 2>&1 || fail "on the private bus: $(cat "$scratch/bus.log")"
grep -qx ON_BUS_PASS "$scratch/bus.log" || fail "the part on the bus did not finish: $(cat "$scratch/bus.log")"
echo PASS
