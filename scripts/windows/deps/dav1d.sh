# dav1d: the AV1 decoder behind FFmpeg's (static, into FFmpeg's DLL), with
# its assembly (nasm); Windows' own threads.
SOURCE=dav1d
DEPENDS=""

build() {
  cat > "$BUILD/cross.ini" <<INI
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
nasm = 'nasm'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
INI
  meson setup "$BUILD/meson" "$SRC" --cross-file "$BUILD/cross.ini" --prefix="$STAGE" --libdir=lib \
    --buildtype=release --default-library=static -Denable_tools=false -Denable_tests=false \
    -Denable_examples=false -Denable_docs=false -Dxxhash_muxer=disabled
  ninja -C "$BUILD/meson" -j "$JOBS" install
  fold_pc "$STAGE/lib/pkgconfig/dav1d.pc"
}
