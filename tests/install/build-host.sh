#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds host.c against the
# installed pkg-config file alone, with the README's own command line, and
# runs it.
#
#   build-host.sh BUILD-DIR LIBDIR C-COMPILER HOST-SOURCE README
set -euo pipefail
build=$1 libdir=$2 cc=$3 source=$4 readme=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in include/vtupdater/upd-loader.h "$libdir/libvtupd_engine.a" "$libdir/libvtupd_common.a" \
         "$libdir/pkgconfig/vtupdater-engine.pc"; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; cat "$work/install.log"; exit 1; }
done

# The README's line as a reader pastes it, with PREFIX filled in.
line=$(grep -E '^    .*pkg-config --cflags --libs vtupdater-engine' "$readme" | head -n 1 | sed 's/^ *//')
[ -n "$line" ] || { echo "no pkg-config line in $readme"; exit 1; }
line=${line//PREFIX\/lib\//$work/prefix/$libdir/}
line=${line//PREFIX/$work/prefix}
# The host lives outside the source tree: only the installed header is found.
cp "$source" "$work/host.c"
echo "$line"
(cd "$work" && env -u PKG_CONFIG_PATH bash -c "$line")
[ -x "$work/host" ] || { echo "the README's line built no host"; exit 1; }

# The header and the host stay warning-free C99.
cflags=$(PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" pkg-config --cflags vtupdater-engine)
(cd "$work" && "$cc" -std=c99 -Wall -Werror -fsyntax-only $cflags host.c)

mkdir "$work/repo"
"$work/host" "$work/repo"
[ -f "$work/repo/repodb.xml" ] || { echo "repodb.xml was not written"; exit 1; }
