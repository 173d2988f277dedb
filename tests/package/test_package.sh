#!/usr/bin/env bash
# Installing and packaging:
#  (a) cmake --install puts the programs, the private EXIF tool, the desktop
#      entry, the icon, the metainfo, the manual page and the browsable
#      copy's templates in their places,
#      and the desktop entry and the metainfo pass their validators;
#  (b) cpack -G DEB makes a package with those files, the project's version
#      and dependencies read from the linked libraries;
#  (c) unpacked into a root of its own, both programs report the version
#      without a display, and quillaby-cli finds the EXIF tool in its private
#      folder when the working folder has none, its English catalogue, and
#      its installed templates for --site.
source "$(dirname "$0")/../gui/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
: "${QUILLABY_VERSION:?set QUILLABY_VERSION to the project version}"
app_id=org.quillaby.Quillaby

# --- (a) -------------------------------------------------------------------------
prefix=$scratch/prefix
cmake --install "$QUILLABY_BUILD_DIR" --prefix "$prefix" >"$scratch/install.log" ||
  fail "(a) cmake --install: $(cat "$scratch/install.log")"
installed=(
  bin/quillaby
  bin/quillaby-cli
  libexec/quillaby/exif_write.exe
  libexec/quillaby/quillaby-images.so
  share/applications/$app_id.desktop
  share/icons/hicolor/scalable/apps/$app_id.svg
  share/metainfo/$app_id.metainfo.xml
  share/man/man1/quillaby.1
  share/man/man1/quillaby-cli.1
  share/locale/ja/LC_MESSAGES/quillaby.mo
  share/locale/en/LC_MESSAGES/quillaby.mo
)
# The browsable copy's templates, styles and scripts, as the source holds them.
while IFS= read -r f; do
  installed+=("share/quillaby/site/$f")
done < <(cd "${QUILLABY_SOURCE_DIR:?}/site" && find templates static -type f | sort)
for f in "${installed[@]}"; do
  [[ -f $prefix/$f ]] || fail "(a) $f was not installed"
done
[[ $(cd "$prefix" && find . -type f | sort) == "$(printf './%s\n' "${installed[@]}" | sort)" ]] ||
  fail "(a) installed: $(cd "$prefix" && find . -type f)"
# libvips and the libraries it needs load with the image module only: a
# run that makes no image never waits for them.
for program in bin/quillaby bin/quillaby-cli; do
  needed=$(readelf -d "$prefix/$program" | grep NEEDED) || fail "(a) readelf -d $program"
  ! grep -q libvips <<<"$needed" || fail "(a) $program loads libvips at its start"
done
desktop-file-validate "$prefix/share/applications/$app_id.desktop" ||
  fail "(a) desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "(a) appstreamcli validate"
grep -q "<release version=\"$QUILLABY_VERSION\"" "$prefix/share/metainfo/$app_id.metainfo.xml" ||
  fail "(a) the metainfo does not name version $QUILLABY_VERSION"
grep -q '^Exec=quillaby --user-folder$' "$prefix/share/applications/$app_id.desktop" ||
  fail "(a) the menu entry does not start the program in the per-user folder"
# Read whole before it is searched: with pipefail, grep -q leaving early
# would make the pipe fail.
manual=$(man -l "$prefix/share/man/man1/quillaby.1" 2>/dev/null)
grep -q 'quillaby-cli' <<<"$manual" || fail "(a) manual page"

# --- (b) -------------------------------------------------------------------------
(cd "$scratch" && cpack -G DEB -B "$scratch/pkg" --config "$QUILLABY_BUILD_DIR/CPackConfig.cmake") \
  >"$scratch/cpack.log" 2>&1 || fail "(b) cpack: $(cat "$scratch/cpack.log")"
deb=$(find "$scratch/pkg" -maxdepth 1 -name '*.deb')
[[ -n $deb ]] || fail "(b) no package made"
[[ $(dpkg-deb -f "$deb" Package) == quillaby ]] || fail "(b) package name"
[[ $(dpkg-deb -f "$deb" Version) == "$QUILLABY_VERSION" ]] ||
  fail "(b) package version $(dpkg-deb -f "$deb" Version)"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in "${installed[@]}"; do
  grep -qxF "./usr/$f" <<<"$contents" || fail "(b) the package lacks /usr/$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libexiv2- libsqlite3-0 libssl3 libpcre2-8-0 libwxgtk3.2- libwxbase3.2- libvips42; do
  grep -qF "$lib" <<<"$depends" || fail "(b) no dependency on $lib: $depends"
done

# --- (c) -------------------------------------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
[[ $("$root/usr/bin/quillaby" --version) == "quillaby $QUILLABY_VERSION" ]] ||
  fail "(c) quillaby --version: $("$root/usr/bin/quillaby" --version 2>&1)"
[[ $("$root/usr/bin/quillaby-cli" --version) == "quillaby-cli $QUILLABY_VERSION" ]] ||
  fail "(c) quillaby-cli --version"

# One photo saved with exif = 1 in a working folder without the tool: the
# unpacked program uses its private copy, the build tree's has none to use.
start_fake_service --photos 1 --no-compress
write_settings exif=1 make_folder=0
mkdir -p "$workdir/download"
missing=":exif_write.exeがありません。"
for program in "$root/usr/bin/quillaby-cli" "$QUILLABY_BUILD_DIR/quillaby-cli"; do
  rm -f "$workdir"/download/*
  (cd "$workdir" && timeout 60 "$program" --mode search cat) >"$scratch/stdout" 2>"$scratch/stderr" || true
  [[ $(tail -n 1 "$scratch/stdout") == "終わりました。" ]] || fail "(c) $program: the run did not end"
  if [[ $program == "$root"/* ]]; then
    (($(count_of "$missing") == 0)) || fail "(c) the unpacked program did not find its EXIF tool"
  else
    (($(count_of "$missing") >= 1)) || fail "(c) the build tree's program found an EXIF tool"
  fi
done
# The same run in English, from the unpacked catalogue.
rm -f "$workdir"/download/*
(cd "$workdir" && timeout 60 env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 \
  "$root/usr/bin/quillaby-cli" --mode search cat) >"$scratch/stdout" 2>"$scratch/stderr" || true
[[ $(tail -n 1 "$scratch/stdout") == "Finished." ]] || fail "(c) the unpacked program's run is not in English"
# The unpacked program builds a browsable copy from its installed templates.
rm -rf "$workdir"/download/*
printf '{"id": "1", "title": "One", "files": []}\n' >"$workdir/download/1.json"
# Saved images get their thumbnails from the installed image module: enough
# of them that each lane hands its images to a child of the program, which
# must load the module from the private folder and never run the program.
vips black "$workdir/download/2_o.jpg" 400 300
images=(2)
for id in $(seq 3 41); do
  cp "$workdir/download/2_o.jpg" "$workdir/download/${id}_o.jpg"
  images+=("$id")
done
for id in "${images[@]}"; do
  printf '{"id": "%s", "title": "Photo %s", "files": [{"label": "Original", "name": "%s_o.jpg"}]}\n' \
    "$id" "$id" "$id" >"$workdir/download/$id.json"
done
(cd "$workdir" && timeout 60 "$root/usr/bin/quillaby-cli" --site) >"$scratch/stdout" 2>"$scratch/stderr" ||
  fail "(c) quillaby-cli --site: $(cat "$scratch/stdout" "$scratch/stderr")"
[[ -f $workdir/download/index.html && -f $workdir/download/site/photo/1.html ]] ||
  fail "(c) the unpacked program built no site"
for id in "${images[@]}"; do
  [[ -s $workdir/download/site/thumb/$id.jpg ]] ||
    fail "(c) the unpacked program made no thumbnail $id: $(cat "$scratch/stdout" "$scratch/stderr")"
done
echo PASS
