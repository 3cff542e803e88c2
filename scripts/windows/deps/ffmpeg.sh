# FFmpeg (LGPL, as DLLs): only what the server reads. libavformat with the
# demuxers of the containers guests may send (mov/mp4 and matroska/webm,
# from files), libavcodec with the decoders of the video codecs whose
# still frame makes a thumbnail (H.264, HEVC, VP8, VP9, AV1 through dav1d,
# MPEG-4 part 2, Motion JPEG, ProRes) and their parsers, libswscale and
# libavutil. No programs, devices, filters, network, hardware acceleration
# or other external library; Windows' own threads; zlib and dav1d linked
# into the DLLs, which need only Windows' DLLs and each other.
SOURCE=ffmpeg
DEPENDS="zlib dav1d"
LICENSE_FILES="LICENSE.md COPYING.LGPLv2.1"

FFMPEG_DEMUXERS="mov,matroska"
FFMPEG_DECODERS="h264,hevc,vp8,vp9,libdav1d,mpeg4,mjpeg,prores"
FFMPEG_PARSERS="h264,hevc,vp8,vp9,av1,mpeg4video,mjpeg"

build() {
  cd "$BUILD"
  "$SRC/configure" --prefix="$STAGE" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$TRIPLET- --cc="$CC" --cxx="$CXX" --pkg-config=pkg-config --x86asmexe=nasm \
    --extra-cflags="-I$DEPS/include" --extra-ldflags="-L$DEPS/lib $DLL_LDFLAGS" \
    --enable-shared --disable-static --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --disable-network --disable-everything \
    --disable-avdevice --disable-avfilter --disable-swresample --disable-postproc \
    --enable-w32threads --disable-pthreads --enable-zlib --enable-libdav1d \
    --enable-protocol=file --enable-demuxer="$FFMPEG_DEMUXERS" --enable-decoder="$FFMPEG_DECODERS" \
    --enable-parser="$FFMPEG_PARSERS"
  make
  make install
  rm -f "$STAGE"/lib/*.def "$STAGE"/lib/*.lib "$STAGE"/bin/*.lib
}
