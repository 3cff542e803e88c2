# Sourced by build-one.sh before a library's recipe: the cross toolchain and
# the steps the recipes share. A recipe (deps/<library>.sh) sets
#   SOURCE   the Debian source package
#   DEPENDS  the libraries it builds on (built first, seen in $DEPS)
# and defines build(), which runs in $SRC (the unpacked Debian source, its
# patches applied), may use $BUILD as scratch space and installs into $STAGE:
# include/, lib/ (static .a, import .dll.a), lib/pkgconfig/, lib/cmake/,
# bin/ (DLLs only). build-one.sh copies the licence texts: debian/copyright
# and the COPYING/LICENSE files at the top of the source, or instead of those
# the files a recipe names in LICENSE_FILES (paths in $SRC).
# Its dependencies are in $DEPS (same layout); $JOBS is the parallelism for
# tools outside make's job server (ninja); make itself shares the job server.

TRIPLET=x86_64-w64-mingw32
export CC=$TRIPLET-gcc-posix CXX=$TRIPLET-g++-posix
export AR=$TRIPLET-ar RANLIB=$TRIPLET-ranlib NM=$TRIPLET-nm STRIP=$TRIPLET-strip
export RC=$TRIPLET-windres WINDRES=$TRIPLET-windres DLLTOOL=$TRIPLET-dlltool OBJDUMP=$TRIPLET-objdump
export CFLAGS="-O2 -pipe" CXXFLAGS="-O2 -pipe" CPPFLAGS="-I$DEPS/include" LDFLAGS="-L$DEPS/lib"
# The DLLs carry their C runtime support (libgcc, winpthread) inside, so
# that only Windows' own DLLs and ours sit beside the executable; a DLL
# without an export list must not export winpthread's functions as its own.
DLL_LDFLAGS="-static-libgcc -static -s -Wl,--exclude-libs=libpthread.a:libwinpthread.a"
HOST_CC=gcc HOST_CXX=g++
export PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$DEPS/lib/pkgconfig" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
export OMBRIX_DEPS_ROOT="$DEPS"
LICENSE_FILES=""

# The version of the upstream source: the Debian version without epoch and revision.
UPSTREAM_VERSION="${SOURCE_VERSION#*:}"
UPSTREAM_VERSION="${UPSTREAM_VERSION%-*}"
UPSTREAM_VERSION="${UPSTREAM_VERSION%%[+~]*}"
UPSTREAM_VERSION="${UPSTREAM_VERSION%.dfsg*}"

# An autoconf configure for the cross compiler, static libraries.
cross_configure() {
  "${CONFIGURE:-$SRC/configure}" --host=$TRIPLET --build=x86_64-linux-gnu --prefix="$STAGE" \
    --enable-static --disable-shared "$@"
}

# CMake with the Makefile generator (so that make's job server spreads the
# jobs across libraries) and static libraries unless told otherwise.
cmake_configure() {
  cmake -S "${CMAKE_SOURCE:-$SRC}" -B "$BUILD" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$RECIPES/mingw.cmake" -DOMBRIX_DEPS_ROOT="$DEPS" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$DEPS" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_MESSAGE=NEVER -DCMAKE_POLICY_DEFAULT_CMP0074=NEW "$@"
}
cmake_build_install() {
  make -C "$BUILD" VERBOSE=1 "$@"
  make -C "$BUILD" install
}

# write_pc NAME VERSION LIBS [CFLAGS [REQUIRES]]: a pkg-config file whose
# paths are relative to its own place, so that the prefix can move.
write_pc() {
  mkdir -p "$STAGE/lib/pkgconfig"
  cat > "$STAGE/lib/pkgconfig/$1.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for Windows (static unless its DLL is in bin/)
Version: $2
${5:+Requires: $5
}Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

# fold_pc FILE [EXTRA_LIBS [EXTRA_CFLAGS]]: for a static library, a plain
# `pkg-config --libs` must give everything a link needs: Libs.private and
# Requires.private join Libs and Requires, with the Windows libraries named.
fold_pc() {
  local f="$1" extra_libs="${2:-}" extra_cflags="${3:-}" private_libs private_requires
  private_libs="$(sed -n 's/^Libs\.private:[[:space:]]*//p' "$f")"
  private_requires="$(sed -n 's/^Requires\.private:[[:space:]]*//p' "$f")"
  sed -i -e '/^Libs\.private:/d' -e '/^Requires\.private:/d' \
    -e "s|^Libs:\(.*\)\$|Libs:\1 $private_libs $extra_libs|" \
    -e "s|^Cflags:\(.*\)\$|Cflags:\1 $extra_cflags|" "$f"
  if [ -n "$private_requires" ]; then
    if grep -q '^Requires:' "$f"; then
      sed -i "s|^Requires:\(.*\)\$|Requires:\1 $private_requires|" "$f"
    else
      echo "Requires: $private_requires" >> "$f"
    fi
  fi
  # no duplicate spaces, no trailing ones
  sed -i -e '/^\(Libs\|Cflags\|Requires\):/s/[[:space:]]\+/ /g' -e 's/[[:space:]]*$//' "$f"
}

# static_header HEADER MACRO: a static library's header defines the macro
# that keeps its declarations from asking for dllimport, so that every user
# of the header agrees with the library (not only those given pkg-config's
# flags).
static_header() {
  { printf '/* This build is a static library. */\n#ifndef %s\n#define %s\n#endif\n' "$2" "$2"; cat "$1"; } > "$1.new"
  mv "$1.new" "$1"
}

# make_objects LIBRARY FILE... compiles C files into the static LIBRARY
# through a small makefile, so that make's job server runs them in parallel.
make_objects() {
  local lib="$1" f; shift
  mkdir -p "$BUILD/obj"
  {
    printf 'OBJS ='
    for f in "$@"; do printf ' %s' "$(basename "${f%.c}").o"; done
    printf '\n%s: $(OBJS)\n\t$(AR) rcs $@ $^\n' "$lib"
    for f in "$@"; do
      printf '%s: %s\n\t$(CC) $(CPPFLAGS) $(CFLAGS) -c -o $@ $<\n' "$(basename "${f%.c}").o" "$f"
    done
  } > "$BUILD/obj/Makefile"
  make -C "$BUILD/obj" "$lib"
}
