#!/usr/bin/env bash
# Makes the Windows installer from a staged program folder:
#
#   packaging/windows/make-installer.sh <stage-dir> <out.exe> <version>
#
# <stage-dir> holds ombrix-server.exe, the DLLs beside it, app/ (templates,
# static), licenses/ and, for the desktop edition, ombrix-desktop.exe; other
# files there (tests, build files) are not shipped. <version> is
# MAJOR.MINOR.PATCH with an optional -suffix (10.0.12, 10.1.0-rc.1).
# Needs makensis (Debian's package nsis). The installer is written under a
# temporary name and renamed at the end: a failed run leaves no installer
# behind, and an existing one is replaced only by a complete one.
set -euo pipefail

die() { echo "make-installer: $*" >&2; exit 1; }

[ $# -eq 3 ] || die "usage: make-installer.sh <stage-dir> <out.exe> <version>"
stage=$1
out=$2
version=$3

command -v makensis >/dev/null 2>&1 || die "makensis not found (apt-get install nsis)"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]] ||
  die "version \"$version\" is not MAJOR.MINOR.PATCH[-suffix]"
[ -d "$stage" ] || die "no stage folder: $stage"
stage=$(cd "$stage" && pwd)
for need in ombrix-server.exe app/templates app/static licenses; do
  [ -e "$stage/$need" ] || die "the stage has no $need: $stage"
done
[ -n "$(ls -A "$stage/licenses")" ] || die "the stage's licenses folder is empty: $stage/licenses"

out_dir=$(dirname "$out")
[ -d "$out_dir" ] || die "no folder for the installer: $out_dir"
out="$(cd "$out_dir" && pwd)/$(basename "$out")"
tmp="$out.part"
trap 'rm -f "$tmp"' EXIT

script="$(cd "$(dirname "$0")" && pwd)/ombrix.nsi"
if ! log=$(makensis -V2 -WX -DSTAGE="$stage" -DVERSION="$version" -DOUTFILE="$tmp" "$script" 2>&1); then
  printf '%s\n' "$log" >&2
  die "makensis failed"
fi
if [ -n "$log" ]; then printf '%s\n' "$log" >&2; fi
[ -s "$tmp" ] || die "makensis wrote no installer"
mv -f "$tmp" "$out"
trap - EXIT
