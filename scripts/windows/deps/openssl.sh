# OpenSSL 3: libcrypto alone (Ed25519, SHA-1/256, MD5, HMAC, random bytes;
# curl's TLS is Windows' own). No programs, tests, engines, modules or
# legacy algorithms; the x86_64 assembly stays in. No configuration file is
# read at start, and the compiled-in folders are Windows' usual ones for
# OpenSSL (writable by administrators only), never the build's.
SOURCE=openssl
DEPENDS=""

build() {
  cd "$BUILD"
  env -u CPPFLAGS -u LDFLAGS "$SRC/Configure" mingw64 --cross-compile-prefix=$TRIPLET- --prefix="$STAGE" --libdir=lib \
    CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres CFLAGS="$CFLAGS" \
    no-shared no-autoload-config no-module no-dso no-engine no-legacy no-tests no-ui-console \
    no-ssl3 no-dtls no-srp no-psk no-ct no-ocsp no-cms no-ts no-cmp no-comp no-gost no-srtp no-nextprotoneg \
    no-idea no-camellia no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-rmd160 \
    no-sm2 no-sm3 no-sm4 no-aria no-siphash no-siv no-ocb no-ec2m no-rfc3779 no-scrypt
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL" ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
    MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  make "${dirs[@]}" build_generated
  make "${dirs[@]}" libcrypto.a
  install -Dm644 libcrypto.a "$STAGE/lib/libcrypto.a"
  mkdir -p "$STAGE/include/openssl"
  cp "$SRC"/include/openssl/*.h include/openssl/*.h "$STAGE/include/openssl/"
  write_pc libcrypto "$UPSTREAM_VERSION" "-lcrypto -lws2_32 -ladvapi32 -luser32"
}
