# libjpeg-turbo: the TurboJPEG API library with its SIMD code (nasm).
SOURCE=libjpeg-turbo
DEPENDS=""
LICENSE_FILES="LICENSE.md README.ijg"

build() {
  cmake_configure -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON -DWITH_FUZZ=OFF
  make -C "$BUILD" turbojpeg-static
  install -Dm644 "$BUILD/libturbojpeg.a" "$STAGE/lib/libturbojpeg.a"
  install -Dm644 turbojpeg.h "$STAGE/include/turbojpeg.h"
  write_pc libturbojpeg "$UPSTREAM_VERSION" "-lturbojpeg"
}
