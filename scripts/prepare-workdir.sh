#!/usr/bin/env bash
# Prepares a working folder for Quillaby from a build: what the programs
# themselves write into a new working folder (a commented setting.ini and a
# hash.db holding table1, indexed on hash, each only when absent), and the
# companion exif_write.exe. Usage: prepare-workdir.sh WORKDIR BUILD_DIR
set -euo pipefail
work=$1
build=$2
"$build/quillaby-cli" --workdir "$work" --prepare
if [[ -x "$build/exif_write.exe" ]]; then
  cp "$build/exif_write.exe" "$work/exif_write.exe"
fi
