#!/usr/bin/env bash
# Installs what is missing, builds what running needs (the window, the
# command line, the EXIF tool; scripts/test.sh builds the tests), prepares the
# working folder (work/ or $1) and starts Quillaby there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/work}
QUILLABY_TARGETS="quillaby quillaby-cli exif_write" bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/prepare-workdir.sh" "$work" "$root/build"
cd "$work"
exec "$root/build/quillaby"
