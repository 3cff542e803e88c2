# stb: the headers, and the compiled image resizer the unit tests compare
# ours with (as Debian's libstb has it, built with its flags).
SOURCE=libstb
DEPENDS=""

build() {
  CFLAGS="$CFLAGS -fwrapv" CPPFLAGS="$CPPFLAGS -DSTB_IMAGE_RESIZE_IMPLEMENTATION"
  cp stb_image_resize.h "$BUILD/stb_image_resize.c"
  make_objects libstb.a "$BUILD/stb_image_resize.c"
  install -Dm644 "$BUILD/obj/libstb.a" "$STAGE/lib/libstb.a"
  install -Dm644 -t "$STAGE/include/stb" ./*.h deprecated/stb.h
  install -Dm644 stb_vorbis.c "$STAGE/include/stb/stb_vorbis.h"
  write_pc stb 0.0 "-lstb"
  sed -i 's|^Cflags: -I${includedir}|Cflags: -I${includedir}/stb|' "$STAGE/lib/pkgconfig/stb.pc"
}
