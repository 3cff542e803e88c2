# curl: HTTP and HTTPS only, TLS by Windows' own Schannel (the system's
# certificate store; the server sets no option of OpenSSL's), gzip and
# deflate by zlib, IPv6, the threaded resolver, proxies from the
# environment as on Linux.
SOURCE=curl
DEPENDS="zlib"

build() {
  cmake_configure -DBUILD_CURL_EXE=OFF -DBUILD_SHARED_LIBS=OFF -DCURL_STATICLIB=ON -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON
  cmake_build_install
  rm -rf "$STAGE/lib/cmake"
  static_header "$STAGE/include/curl/curl.h" CURL_STATICLIB
  # (CMake's libcurl.pc lists the compiler's own libraries, twice): what a
  # static link needs
  write_pc libcurl "$UPSTREAM_VERSION" "-lcurl -lws2_32 -lcrypt32 -lbcrypt -ladvapi32" "-DCURL_STATICLIB" zlib
}
