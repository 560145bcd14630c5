#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds host.c against the
# installed pkg-config file alone and runs it.
#
#   build-host.sh BUILD-DIR LIBDIR C-COMPILER HOST-SOURCE
set -euo pipefail
build=$1 libdir=$2 cc=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in include/vtupdater/upd-loader.h "$libdir/libvtupd_engine.a" "$libdir/libvtupd_common.a" \
         "$libdir/pkgconfig/vtupdater-engine.pc"; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f"; cat "$work/install.log"; exit 1; }
done

export PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig"
cflags=$(pkg-config --cflags vtupdater-engine)
libs=$(pkg-config --libs vtupdater-engine)
# The host lives outside the source tree: only the installed header is found.
cp "$source" "$work/host.c"
(cd "$work" && "$cc" -std=c99 -Wall -Werror $cflags host.c $libs -o host)

mkdir "$work/repo"
"$work/host" "$work/repo"
[ -f "$work/repo/repodb.xml" ] || { echo "repodb.xml was not written"; exit 1; }
