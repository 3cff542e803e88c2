# ICU: the common and i18n libraries with the parts the server uses
# (Unicode strings, normalisation, case mapping, character properties);
# collation, formatting, transliteration, regular expressions, break
# iteration, IDNA and legacy converters are compiled out (the UCONFIG_NO_*
# switches, written into the installed unicode/uconfig.h so that every
# user of the headers agrees). Its data: the normalisation and property
# files of the source (data/in), packed by icupkg from a small build of ICU
# for this machine, linked in as libicudata.a.
SOURCE=icu
DEPENDS=""
LICENSE_FILES="LICENSE"

ICU_SWITCHES="UCONFIG_NO_LEGACY_CONVERSION UCONFIG_NO_BREAK_ITERATION UCONFIG_NO_IDNA UCONFIG_NO_COLLATION
  UCONFIG_NO_FORMATTING UCONFIG_NO_TRANSLITERATION UCONFIG_NO_REGULAR_EXPRESSIONS UCONFIG_NO_SERVICE"
ICU_OPTIONS="--disable-shared --enable-static --disable-extras --disable-icuio --disable-layoutex --disable-tests
  --disable-samples"

build() {
  local switches="" s major
  for s in $ICU_SWITCHES; do switches="$switches -D$s=1"; done
  major="${UPSTREAM_VERSION%%.*}"

  # The host's build: icupkg alone.
  mkdir -p "$BUILD/host/lib" "$BUILD/host/bin"
  (cd "$BUILD/host" && env CC=$HOST_CC CXX=$HOST_CXX CFLAGS=-O1 CXXFLAGS=-O1 CPPFLAGS="$switches" LDFLAGS= \
    "$SRC/source/configure" $ICU_OPTIONS)
  make -C "$BUILD/host" config/icucross.mk config/icucross.inc
  for s in stubdata common i18n tools/toolutil tools/icupkg; do make -C "$BUILD/host/$s"; done

  # Windows' build: common and i18n.
  mkdir -p "$BUILD/cross/lib" "$BUILD/cross/bin"
  (cd "$BUILD/cross" && CPPFLAGS="$CPPFLAGS $switches -DU_STATIC_IMPLEMENTATION" CONFIGURE="$SRC/source/configure" \
    cross_configure --with-cross-build="$BUILD/host" --disable-tools --with-data-packaging=static $ICU_OPTIONS)
  make -C "$BUILD/cross/common"
  make -C "$BUILD/cross/i18n"
  make -C "$BUILD/cross/common" install-headers
  make -C "$BUILD/cross/i18n" install-headers
  install -Dm644 "$BUILD/cross/lib/libsicuuc.a" "$STAGE/lib/libicuuc.a"
  install -Dm644 "$BUILD/cross/lib/libsicuin.a" "$STAGE/lib/libicui18n.a"
  {
    echo "/* This build of ICU: a static library, with these parts compiled out. */"
    echo "#ifndef U_STATIC_IMPLEMENTATION"
    echo "#define U_STATIC_IMPLEMENTATION"
    echo "#endif"
    for s in $ICU_SWITCHES; do printf '#ifndef %s\n#define %s 1\n#endif\n' "$s" "$s"; done
    cat "$STAGE/include/unicode/uconfig.h"
  } > "$BUILD/uconfig.h"
  install -m644 "$BUILD/uconfig.h" "$STAGE/include/unicode/uconfig.h"

  # The data: one common-data package, its entry point icudt<major>_dat.
  # (icupkg takes a list of items from a file named *.txt)
  (cd source/data/in && ls ./*.nrm ./*.icu | sed 's|^\./||') > "$BUILD/data-items.txt"
  "$BUILD/host/bin/icupkg" -tl -s source/data/in -a "$BUILD/data-items.txt" new "$BUILD/icudt${major}l.dat"
  printf '\t.section .rdata,"dr"\n\t.globl icudt%s_dat\n\t.balign 16\nicudt%s_dat:\n\t.incbin "%s"\n' \
    "$major" "$major" "$BUILD/icudt${major}l.dat" > "$BUILD/icudata.S"
  $CC -c -o "$BUILD/icudata.o" "$BUILD/icudata.S"
  $AR rcs "$STAGE/lib/libicudata.a" "$BUILD/icudata.o"

  write_pc icu-uc "$UPSTREAM_VERSION" "-licuuc -licudata -ladvapi32"
  write_pc icu-i18n "$UPSTREAM_VERSION" "-licui18n" "" "icu-uc"
}
