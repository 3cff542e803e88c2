# libzip: deflate through zlib; no encryption, bzip2, xz or zstd.
SOURCE=libzip
DEPENDS="zlib"

build() {
  cmake_configure -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF \
    -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake_build_install
  rm -rf "$STAGE/lib/cmake"
  fold_pc "$STAGE/lib/pkgconfig/libzip.pc"
}
