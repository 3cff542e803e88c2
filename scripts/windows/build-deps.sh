#!/usr/bin/env bash
# Builds the libraries of the Windows build from this Debian release's own
# source packages, cross-compiled with mingw-w64, into a cache outside the
# checkout, and prints the prefix that holds them as its last line:
#
#   scripts/windows/build-deps.sh [-j JOBS]
#
#   OMBRIX_WINDOWS_CACHE  the cache (default ${XDG_CACHE_HOME:-~/.cache}/ombrix-windows)
#   OMBRIX_WINDOWS_JOBS   parallel jobs, shared by all the builds (default: the cores)
#
# The prefix: include/, lib/ (static libraries; import libraries of the
# DLLs), lib/pkgconfig/ (for PKG_CONFIG_LIBDIR; static libraries' private
# needs folded into Libs), lib/cmake/ (SQLiteCpp, spdlog, fmt, GTest,
# nlohmann_json), bin/ (the DLLs that ship: FFmpeg's and libqrencode, LGPL),
# licenses/<library>/. Boost and nlohmann-json are headers: the system's
# copies (Debian's -dev packages) are linked into include/. stb's headers
# come with its compiled image resizer, which the unit tests link.
#
# Each library is built once for its Debian version, the toolchain and its
# recipe (deps/<library>.sh), and reused after. Sources come from deb-src
# entries made from the system's own apt sources, in a private apt
# configuration inside the cache; the system's apt configuration is left as
# it is. Build output goes to <cache>/logs/; a failed build prints the end
# of its log. The seconds each library took are printed on standard error.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
recipes="$here/deps"

jobs="${OMBRIX_WINDOWS_JOBS:-$(nproc)}"
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "build-deps: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$jobs" in ''|*[!0-9]*|0) echo "build-deps: -j takes a number of jobs, not '$jobs'" >&2; exit 2 ;; esac

home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${OMBRIX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/ombrix-windows}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
mkdir -p "$cache/logs" "$cache/sources" "$cache/pkgs" "$cache/builds"
exec 9> "$cache/.lock"
if ! flock -n 9; then
  echo "build-deps: another build holds $cache; waiting for it" >&2
  flock 9
fi
exec 8>&2  # progress lines of the builds
run_started=$SECONDS

fail() { echo "build-deps: $*" >&2; exit 1; }
# log_or_fail LOG COMMAND...: runs the command into its log, shows the end of it when it fails
log_or_fail() {
  local log="$1"; shift
  if ! "$@" > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    fail "failed: $* (log: $log)"
  fi
}

# The libraries, dependencies before what builds on them; the longest
# builds early so that they start first.
libraries=(zlib dav1d openssl icu ffmpeg sqlite3 curl libjpeg-turbo pcre2 libpng libzip giflib qrencode fmt spdlog
  sqlitecpp googletest stb)

# 1. The tools (only what is missing is installed).
. "$here/../apt-missing.sh"
log_or_fail "$cache/logs/apt-install.log" apt_install_missing \
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools \
  dpkg-dev pkg-config make cmake ninja-build meson nasm tcl gcc g++ perl python3 xz-utils bzip2 \
  libboost1.81-dev nlohmann-json3-dev libstb-dev

# 2. A private apt configuration: deb-src entries for the system's deb
#    entries of this Debian release.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release: is this Debian?"
apt_dir="$cache/apt"
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
suite_re="^($codename|stable)(-updates|-security|/updates)?\$"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENT...
    awk -v re="$suite_re" '
      /^[ \t]*deb[ \t]/ {
        sub(/^[ \t]*deb[ \t]+/, ""); opts = ""
        if ($0 ~ /^\[/) { opts = substr($0, 1, index($0, "]")) " "; $0 = substr($0, index($0, "]") + 1) }
        n = split($0, w, /[ \t]+/); i = (w[1] == "") ? 2 : 1
        if (w[i + 1] ~ re) { line = "deb-src " opts w[i]; for (j = i + 1; j <= n; j++) line = line " " w[j]; print line }
      }' "$f"
  done
} > "$apt_dir/sources.list.new"
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 paragraphs: those whose Types have deb, with their Suites of this release
    awk -v re="$suite_re" '
      function flush() {
        if (para != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites != "") { printf "%s", para; print "" }
        para = ""; types = ""; suites = ""; skip = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^[ \t]/ { if (!skip) para = para $0 "\n"; next }
      {
        skip = 0; field = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        if (field == "types") { types = value; para = para "Types: deb-src\n"; skip = 1; next }
        if (field == "suites") {
          n = split(value, s, /[ \t]+/); suites = ""
          for (i = 1; i <= n; i++) if (s[i] ~ re) suites = suites " " s[i]
          para = para "Suites:" suites "\n"; skip = 1; next
        }
        para = para $0 "\n"
      }
      END { flush() }' "$f"
  done
} > "$apt_dir/parts/system.sources.new"
mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
mv "$apt_dir/parts/system.sources.new" "$apt_dir/parts/system.sources"
[ -s "$apt_dir/sources.list" ] || [ -s "$apt_dir/parts/system.sources" ] ||
  fail "no deb entry for $codename in /etc/apt/sources.list or /etc/apt/sources.list.d/"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)" -o "Acquire::Languages=none" -o "APT::Get::Only-Source=true")
if ! apt-get "${apt_opts[@]}" update > "$cache/logs/apt-update.log" 2>&1; then
  ls "$apt_dir/lists"/*Sources* > /dev/null 2>&1 || { tail -n 20 "$cache/logs/apt-update.log" >&2; fail "apt-get update of the source lists failed"; }
  echo "build-deps: the source lists could not be updated (see $cache/logs/apt-update.log); using the ones from before" >&2
fi

# 3. The plan: each library's Debian source and version, the libraries it
#    builds on (all of them, transitively) and its key.
declare -A source_of deps_of key_of version_of all_deps_of
for lib in "${libraries[@]}"; do
  [ -f "$recipes/$lib.sh" ] || fail "no recipe $recipes/$lib.sh"
  read -r source_of[$lib] deps_of[$lib] < <(bash -c '. "$1"; echo "$SOURCE $DEPENDS"' _ "$recipes/$lib.sh")
done
sources=()
for lib in "${libraries[@]}"; do sources+=("${source_of[$lib]}"); done
uris="$(apt-get "${apt_opts[@]}" source --print-uris "${sources[@]}" 2> "$cache/logs/apt-source.log")" ||
  { tail -n 20 "$cache/logs/apt-source.log" >&2; fail "apt-get source --print-uris failed"; }
for lib in "${libraries[@]}"; do
  dsc="$(echo "$uris" | awk -v s="${source_of[$lib]}" '{ f = $2 } f ~ ("^" s "_[^_]*\\.dsc$") { print f; exit }')"
  [ -n "$dsc" ] || fail "the source package ${source_of[$lib]} of $lib is in none of the source lists"
  version_of[$lib]="${dsc#"${source_of[$lib]}_"}"
  version_of[$lib]="${version_of[$lib]%.dsc}"
done
toolchain_id="$( { x86_64-w64-mingw32-gcc-posix --version; x86_64-w64-mingw32-g++-posix --version
  dpkg-query -W binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev nasm meson cmake; } 2>&1 | sha256sum | cut -c1-16)"
: > "$cache/builds/plan.new"
for lib in "${libraries[@]}"; do
  all=""
  for d in ${deps_of[$lib]}; do
    [ -n "${key_of[$d]:-}" ] || fail "$lib builds on $d, which is not built before it"
    for dd in ${all_deps_of[$d]} $d; do case " $all " in *" $dd "*) ;; *) all="$all $dd" ;; esac; done
  done
  all_deps_of[$lib]="$all"
  dep_keys=""
  for d in $all; do dep_keys="$dep_keys $d=${key_of[$d]}"; done
  key_of[$lib]="$( { cat "$recipes/$lib.sh" "$recipes/common.sh" "$recipes/mingw.cmake" "$recipes/build-one.sh"
    echo "${source_of[$lib]} ${version_of[$lib]} $toolchain_id $dep_keys"; } | sha256sum | cut -c1-16)"
  echo "$lib ${key_of[$lib]} ${source_of[$lib]} ${version_of[$lib]}$all" >> "$cache/builds/plan.new"
done
mv "$cache/builds/plan.new" "$cache/builds/plan"

# 4. The sources of what is to be built (apt verifies them against the lists).
needed=()
for lib in "${libraries[@]}"; do
  [ -f "$cache/pkgs/$lib-${key_of[$lib]}.done" ] || needed+=("${source_of[$lib]}")
done
if [ "${#needed[@]}" -gt 0 ]; then
  # The candidates, as resolved above (the lists do not change meanwhile).
  (cd "$cache/sources" && apt-get "${apt_opts[@]}" source --download-only "${needed[@]}") \
    > "$cache/logs/apt-download.log" 2>&1 || true
  for lib in "${libraries[@]}"; do
    [ -f "$cache/pkgs/$lib-${key_of[$lib]}.done" ] && continue
    dsc="$cache/sources/${source_of[$lib]}_${version_of[$lib]}.dsc"
    # Every file of the .dsc but the Debian part, which build-one.sh can do without.
    missing="$( [ -f "$dsc" ] || echo "$(basename "$dsc")"
      [ -f "$dsc" ] && sed -n '/^Files:/,/^[A-Z]/s/^ [0-9a-f]\{32\} [0-9]* \(.*\)$/\1/p' "$dsc" |
        grep -v -e '\.debian\.tar\.' -e '\.diff\.gz$' | while read -r f; do [ -f "$cache/sources/$f" ] || echo "$f"; done)"
    if [ -n "$missing" ]; then
      tail -n 20 "$cache/logs/apt-download.log" >&2
      fail "the source of $lib could not be downloaded: $missing"
    fi
  done
fi

# 5. The builds, under one make job server of $jobs jobs.
{
  echo "SHELL = /bin/bash"
  echo ".PHONY: all ${libraries[*]}"
  echo "all: ${libraries[*]}"
  for lib in "${libraries[@]}"; do
    printf '%s:%s\n\t+@"$$OMBRIX_BUILD_ONE" %s\n' "$lib" "${deps_of[$lib]:+ ${deps_of[$lib]}}" "$lib"
  done
} > "$cache/builds/deps.mk"
rm -rf "$cache/builds/times"
mkdir -p "$cache/builds/times"
set +e
env -u MAKEFLAGS -u MAKELEVEL OMBRIX_CACHE="$cache" OMBRIX_JOBS="$jobs" OMBRIX_BUILD_ONE="$recipes/build-one.sh" \
  make -j"$jobs" -f "$cache/builds/deps.mk" all > "$cache/logs/make.log" 2>&1
status=$?
set -e

table() {
  echo "library         seconds  status" >&2
  for lib in "${libraries[@]}"; do
    if [ -f "$cache/builds/times/$lib" ]; then
      read -r _ secs how < "$cache/builds/times/$lib"
      printf '%-15s %7s  %s\n' "$lib" "$secs" "$how" >&2
    else
      printf '%-15s %7s  %s\n' "$lib" "-" "not run" >&2
    fi
  done
  printf '%-15s %7s\n' "all" "$((SECONDS - run_started))" >&2
}
if [ $status != 0 ]; then
  table
  failed=0
  for lib in "${libraries[@]}"; do
    if grep -qs ' failed$' "$cache/builds/times/$lib"; then
      failed=1
      echo "---- the end of $cache/logs/$lib.log" >&2
      tail -n 40 "$cache/logs/$lib.log" >&2
    fi
  done
  [ $failed = 1 ] || tail -n 30 "$cache/logs/make.log" >&2
  fail "the libraries could not all be built"
fi

# 6. The prefix, laid anew from the cached builds (hard links), the header
#    libraries and the runtime's licences beside them (deps/system.sh). It
#    replaces the previous one only when complete.
prefix="$cache/prefix"
rm -rf "$prefix.new" "$prefix.old"
mkdir -p "$prefix.new"
for lib in "${libraries[@]}"; do
  cp -al "$cache/pkgs/$lib-${key_of[$lib]}/." "$prefix.new/" ||
    fail "$lib installs a file that another library installed too"
done
"$recipes/system.sh" "$prefix.new" || fail "the header libraries and the runtime's licences could not be laid out"
[ ! -e "$prefix" ] || mv "$prefix" "$prefix.old"
mv "$prefix.new" "$prefix"
rm -rf "$prefix.old"

# What is no longer used: other builds of the libraries, other sources.
keep_pkgs=" "
keep_sources=" "
for lib in "${libraries[@]}"; do
  keep_pkgs="$keep_pkgs$lib-${key_of[$lib]} $lib-${key_of[$lib]}.done "
  dsc="${source_of[$lib]}_${version_of[$lib]}.dsc"
  [ -f "$cache/sources/$dsc" ] || continue
  keep_sources="$keep_sources$dsc $(sed -n '/^Files:/,/^[A-Z]/s/^ [0-9a-f]\{32\} [0-9]* \(.*\)$/\1/p' "$cache/sources/$dsc" | tr '\n' ' ')"
done
for p in "$cache/pkgs"/*; do
  case "$keep_pkgs" in *" $(basename "$p") "*) ;; *) rm -rf "$p" ;; esac
done
for f in "$cache/sources"/*; do
  [ -f "$f" ] || continue
  case "$keep_sources" in *" $(basename "$f") "*) ;; *) rm -f "$f" ;; esac
done

table
echo "$prefix"
