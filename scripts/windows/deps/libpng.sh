# libpng, with zlib.
SOURCE=libpng1.6
DEPENDS="zlib"

build() {
  cmake_configure -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_FRAMEWORK=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_EXPORT=ON
  cmake_build_install
  rm -rf "$STAGE/lib/libpng" "$STAGE/bin"
  # libpng.pc is a copy of libpng16.pc where links are not made
  for f in "$STAGE"/lib/pkgconfig/*.pc; do fold_pc "$f"; done
  if [ ! -e "$STAGE/lib/libpng.a" ]; then cp "$STAGE/lib/libpng16.a" "$STAGE/lib/libpng.a"; fi
}
