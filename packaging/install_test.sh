#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user and a desktop get: the program runs from
# the prefix alone (its GPU library found through the run path, not LD_LIBRARY_PATH, and not the build
# tree's copy), the desktop entry and the AppStream metadata pass Debian's validators, the entry's icon and
# program are the installed ones, and removing the files CMake lists in its install manifest leaves nothing.
# Usage: install_test.sh CMAKE BUILD_DIR APP_ID
set -euo pipefail
cmake=$1 build=$2 id=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/virels-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

bin="$prefix/bin/virels"
lib="$prefix/lib/virels/libwebgpu_wrapper.so"
desktop="$prefix/share/applications/$id.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
for f in "$bin" "$lib" "$desktop" "$icon" "$metainfo"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done

# The run path is relative to the program, so the prefix can be moved; the loader must resolve the GPU
# library to the installed copy.
runpath=$(readelf -d "$bin" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
[ "$runpath" = '$ORIGIN/../lib/virels' ] || fail "run path is '$runpath'"
resolved=$(env -u LD_LIBRARY_PATH ldd "$bin" | sed -n 's/^\s*libwebgpu_wrapper.so => \(\S*\).*/\1/p')
[ "$(realpath "$resolved")" = "$(realpath "$lib")" ] || fail "the GPU library resolves to '$resolved', not the installed copy"

# Run the installed program headless from a folder outside the build tree.
mkdir "$work/run"
(
  cd "$work/run"
  env -u LD_LIBRARY_PATH "$bin" --capture shot.png --size 160x100 --scale 1 --virels 256 --at 0 >out.txt 2>err.txt
) || { cat "$work/run/err.txt" >&2; fail "the installed program failed"; }
grep -q '^\[capture\] ' "$work/run/out.txt" || { cat "$work/run/out.txt" "$work/run/err.txt" >&2; fail "no capture line"; }
size=$(identify -format '%w %h' "$work/run/shot.png")
[ "$size" = "160 100" ] || fail "capture is $size"
# A picture, not a cleared frame: the lines and cores make the pixels differ.
spread=$(identify -format '%[fx:standard_deviation>0.01]' "$work/run/shot.png")
[ "$spread" = 1 ] || fail "the capture is flat"

desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# The entry launches the installed program with the installed icon; the metadata points at the entry.
value() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(value Exec | cut -d' ' -f1)" = virels ] || fail "Exec is '$(value Exec)'"
[ "$(value Icon)" = "$id" ] || fail "Icon is '$(value Icon)'"
[ "$(value Terminal)" = false ] || fail "Terminal is '$(value Terminal)'"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "launchable"
grep -q "<id>$id</id>" "$metainfo" || fail "component id"

# Uninstalling is removing what the manifest lists: it names every installed file and nothing outside.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] || fail "no install manifest"
while IFS= read -r f || [ -n "$f" ]; do  # CMake writes no newline after the last path
  case "$f" in "$prefix"/*) ;; *) fail "manifest names a file outside the prefix: $f" ;; esac
  rm -- "$f"
done <"$manifest"
left=$(find "$prefix" -type f -o -type l)
[ -z "$left" ] || fail "left after removing the manifest's files: $left"
echo "install: ok"
