# zlib: deflate for the event archives, inflate for libzip, libpng, curl and FFmpeg.
SOURCE=zlib
DEPENDS=""

build() {
  make_objects libz.a "$SRC"/{adler32,compress,crc32,deflate,gzclose,gzlib,gzread,gzwrite,infback,inffast,inflate,inftrees,trees,uncompr,zutil}.c
  install -Dm644 "$BUILD/obj/libz.a" "$STAGE/lib/libz.a"
  install -Dm644 -t "$STAGE/include" zlib.h zconf.h
  write_pc zlib "$UPSTREAM_VERSION" "-lz"
}
