# giflib: the decoder library (no pkg-config file upstream: CMake finds
# gif_lib.h and libgif.a).
SOURCE=giflib
DEPENDS=""

build() {
  make_objects libgif.a "$SRC"/{dgif_lib,egif_lib,gifalloc,gif_err,gif_font,gif_hash,openbsd-reallocarray}.c
  install -Dm644 "$BUILD/obj/libgif.a" "$STAGE/lib/libgif.a"
  install -Dm644 gif_lib.h "$STAGE/include/gif_lib.h"
}
