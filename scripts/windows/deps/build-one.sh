#!/usr/bin/env bash
# Builds one library of the plan that build-deps.sh wrote (run by its
# makefile, under make's job server): unpacks the Debian source, lays out
# the libraries it builds on, runs the recipe, tidies what it installed and
# moves it into the cache with its stamp. A build that fails leaves no
# stamp and nothing among the cached builds (its work folder stays for a
# look until the next try); a library whose stamp is there is not built again.
#   OMBRIX_CACHE  the cache folder      OMBRIX_JOBS  jobs for ninja
set -euo pipefail
name="$1"
here="$(cd "$(dirname "$0")" && pwd)"
cache="$OMBRIX_CACHE"
read -r _ key source version deps < <(grep "^$name " "$cache/builds/plan")
pkg="$cache/pkgs/$name-$key"
work="$cache/builds/$name"
log="$cache/logs/$name.log"
started=$SECONDS

progress() { { echo "windows deps: $*" >&8; } 2>/dev/null || true; }
report() {  # the line for the timing table, and one of progress
  echo "$name $((SECONDS - started)) $1" > "$cache/builds/times/$name"
  progress "$name $1 ($((SECONDS - started)) s)"
}

if [ -f "$pkg.done" ]; then
  report cached
  exit 0
fi

rm -rf "$work" "$pkg" "$pkg.done"
mkdir -p "$work/deps" "$work/build" "$work/stage"
trap 'status=$?; if [ $status != 0 ]; then report failed; fi; exit $status' EXIT
exec > "$log" 2>&1
echo "== $name: Debian source $source $version, key $key"

# The source, with Debian's patches. A mirror without the Debian part of a
# package (its debian.tar) still has the upstream tarball: that one is used
# alone, checked against the .dsc.
dsc="$cache/sources/${source}_${version#*:}.dsc"
debian_part="$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.\(debian\.tar\.[a-z0-9]*\|diff\.gz\)\)$/\1/p' "$dsc" | head -n 1)"
if [ -z "$debian_part" ] || [ -f "$cache/sources/$debian_part" ]; then
  dpkg-source -x "$dsc" "$work/src"
else
  echo "warning: $debian_part is missing from the archive: building the upstream source alone"
  progress "$name: warning: $debian_part is missing from the archive: building the upstream source alone"
  mkdir -p "$work/src"
  sed -n '/^Checksums-Sha256:/,/^[A-Z]/s/^ \([0-9a-f]\{64\}\) [0-9]* \(.*\.orig\.tar\.[a-z0-9]*\)$/\1  \2/p' "$dsc" > "$work/orig.sha256"
  (cd "$cache/sources" && sha256sum -c "$work/orig.sha256")
  tar -xf "$cache/sources/$(awk '{print $2; exit}' "$work/orig.sha256")" -C "$work/src" --strip-components=1
fi

# The libraries it builds on, hard-linked from the cache.
for d in $deps; do
  dkey="$(awk -v d="$d" '$1 == d {print $2}' "$cache/builds/plan")"
  cp -al "$cache/pkgs/$d-$dkey/." "$work/deps/"
done

(
  export SRC="$work/src" BUILD="$work/build" STAGE="$work/stage" DEPS="$work/deps" RECIPES="$here"
  export SOURCE_VERSION="$version" JOBS="${OMBRIX_JOBS:-2}"
  # shellcheck source=/dev/null
  . "$here/common.sh"
  # shellcheck source=/dev/null
  . "$here/$name.sh"
  cd "$SRC"
  set -x
  build
  set +x
  echo "$LICENSE_FILES" > "$work/license-files"
)

# Tidy: no programs, manuals, libtool archives or config scripts; DLLs in
# bin/; paths in pkg-config files relative to the file itself.
stage="$work/stage"
rm -rf "$stage/share/man" "$stage/share/doc" "$stage/share/info" "$stage/share/aclocal" \
  "$stage"/lib/*.la "$stage"/bin/*-config "$stage"/bin/*.exe
if ls "$stage"/lib/*.dll > /dev/null 2>&1; then mkdir -p "$stage/bin" && mv "$stage"/lib/*.dll "$stage/bin/"; fi
find "$stage" -depth -type d -empty -delete
mkdir -p "$stage"
if [ -d "$stage/lib/pkgconfig" ]; then
  sed -i -e "s|^prefix=$stage/*\$|prefix=\${pcfiledir}/../..|" \
    -e "s|$stage|\${prefix}|g" -e "s|$work/deps|\${prefix}|g" "$stage"/lib/pkgconfig/*.pc
fi
if leaks="$(grep -rlI -e "$work" "$stage")"; then
  echo "error: files name the build folder:"; echo "$leaks"; exit 1
fi
if [ -d "$stage/bin" ] && find "$stage/bin" -type f ! -name '*.dll' | grep -q .; then
  echo "error: bin/ holds more than DLLs:"; find "$stage/bin" -type f ! -name '*.dll'; exit 1
fi

# Licences: Debian's copyright file and the upstream texts.
lic="$stage/licenses/$name"
mkdir -p "$lic"
if [ -f "$work/src/debian/copyright" ]; then
  cp "$work/src/debian/copyright" "$lic/copyright"
else
  # the same file as installed with one of the source's Debian packages here
  for b in $(dpkg-query -W -f '${binary:Package} ${source:Package}\n' 2>/dev/null | awk -v s="$source" '$2 == s {print $1}'); do
    if [ -f "/usr/share/doc/${b%%:*}/copyright" ]; then cp "/usr/share/doc/${b%%:*}/copyright" "$lic/copyright"; break; fi
  done
fi
# the recipe's list (LICENSE_FILES), or the usual names at the top of the source
license_files="$(cat "$work/license-files")"
if [ -z "$license_files" ]; then
  license_files="$(cd "$work/src" && find . -maxdepth 1 -type f \( -iname 'copying*' -o -iname 'licen[cs]e*' -o -iname 'notice*' \))"
fi
for f in $license_files; do cp "$work/src/$f" "$lic/"; done
if [ -z "$(ls "$lic")" ]; then echo "error: no licence text found"; exit 1; fi

mv "$stage" "$pkg"
echo "$source $version $key" > "$pkg.done"
rm -rf "$work"
trap - EXIT
report built
