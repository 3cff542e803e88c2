# PCRE2: the 8-bit library with Unicode (UTF and UCP) and the JIT compiler.
SOURCE=pcre2
DEPENDS=""

build() {
  cmake_configure -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DBUILD_STATIC_LIBS=ON -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF \
    -DPCRE2_SUPPORT_LIBREADLINE=OFF
  cmake_build_install
  rm -rf "$STAGE/lib/cmake" "$STAGE"/lib/libpcre2-posix* "$STAGE/include/pcre2posix.h" "$STAGE/lib/pkgconfig/libpcre2-posix.pc"
  static_header "$STAGE/include/pcre2.h" PCRE2_STATIC
  fold_pc "$STAGE/lib/pkgconfig/libpcre2-8.pc" "" "-DPCRE2_STATIC"
}
