#!/usr/bin/env bash
# Refreshes the translation template po/quillaby.pot from the texts the
# sources pass to tr() and tr_noop() (core/i18n.h), and merges it into the
# catalogues. A new text comes into po/ja.po as itself (Japanese is the
# original) and into po/en.po without English: write its msgstr there
# (test_i18n names every text that lacks one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(sed -n 's/^project(quillaby VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

find src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort |
  xargs xgettext --from-code=UTF-8 --language=C++ --keyword= --keyword=tr --keyword=tr_noop \
    --no-wrap --sort-by-file --add-location=file --package-name=quillaby --package-version="$version" \
    --msgid-bugs-address=maintainers@quillaby.org -o po/quillaby.pot
for lang in ja en; do
  msgmerge --quiet --update --backup=none --no-wrap --add-location=file po/$lang.po po/quillaby.pot
done
# Japanese texts translate to themselves; only the untranslated get filled.
msgen --no-wrap -o po/ja.po po/ja.po
