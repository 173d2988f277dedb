#!/usr/bin/env bash
# Every figure of the project in one go, each beside the reference tool run
# in the same go: the search download against curl and wget -i, a 1 GiB
# download's peak memory against curl's, md5_of_file against md5sum, the
# duplicate check at 1,000,000 digests, the requests of a 50,000-result
# search against the least possible, an account backup's requests and bytes
# against the least possible, the catalogue's re-run, resumed run and check,
# the window's log under 100,000 lines from the worker, and the window's own
# search download against curl. Run by hand (it takes several minutes and
# needs a quiet machine); never part of CI.
# Usage: bench/run_all.sh [build-dir]   (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
ninja -C "$build" >/dev/null

echo "== search download and memory"
bash "$root/bench/search_download.sh" "$build"
echo
echo "== one page answer's memory: a real page, and a compression bomb"
bash "$root/bench/page_answer.sh" "$build"
echo
echo "== duplicate store"
bash "$root/bench/dupstore_bench.sh" "$build"
echo
echo "== search past the 4,000-result cap"
"$build/bench/windows_bench"
echo
echo "== account backup"
bash "$root/bench/account_backup.sh" "$build"
echo
echo "== pacing: the account backup and a search with videos at the default pacing"
PACING=default bash "$root/bench/account_backup.sh" "$build"
bash "$root/bench/pacing.sh" "$build"
echo
echo "== catalogue: re-run, resumed run, check"
"$build/bench/catalog_bench"
echo
echo "== social: comments, notes, people, faves"
"$build/bench/social_bench"
if [[ -f $root/bench/window_log.sh ]]; then
  echo
  echo "== window log"
  bash "$root/bench/window_log.sh" "$build"
fi
if [[ -f $root/bench/window_search.sh ]]; then
  echo
  echo "== window search download"
  bash "$root/bench/window_search.sh" "$build"
fi
