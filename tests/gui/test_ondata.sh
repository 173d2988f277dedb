#!/usr/bin/env bash
# Runs ondata_test (the drop target's OnData on the real window, the
# window's labels, Japanese in the C.UTF-8 locale, and the settings dialog)
# under its own X server, in a working folder whose setting.ini selects search
# mode.
source "$(dirname "$0")/lib.sh"

test_program=$QUILLABY_BUILD_DIR/ondata_test
[[ -x $test_program ]] || fail "$test_program is not built"
start_x
# The searches are swapped out inside the test; should one slip through, it
# would meet a closed local port, never the internet.
service_base=http://127.0.0.1:9
write_settings radio_check=1
# Like the program (start_app), the test sees no session bus: the token
# stores it tries are its own.
(cd "$workdir" && env -u DBUS_SESSION_BUS_ADDRESS timeout 120 "$test_program") || fail "ondata_test failed"
echo "ok"
