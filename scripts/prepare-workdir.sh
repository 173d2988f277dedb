#!/usr/bin/env bash
# Prepares a working folder for Quillaby: a commented setting.ini and a
# hash.db holding table1 (indexed on hash) when they are absent, and the
# companion exif_write.exe. Usage: prepare-workdir.sh WORKDIR BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
build=$2
mkdir -p "$work"
if [[ ! -e "$work/setting.ini" ]]; then
  cp "$root/config/setting.ini.example" "$work/setting.ini"
fi
if [[ ! -e "$work/hash.db" ]]; then
  sqlite3 "$work/hash.db" \
    "CREATE TABLE table1(hash TEXT); CREATE INDEX table1_hash ON table1(hash);"
fi
if [[ -x "$build/exif_write.exe" ]]; then
  cp "$build/exif_write.exe" "$work/exif_write.exe"
fi
