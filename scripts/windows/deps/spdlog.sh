# spdlog: the compiled library, with the separate fmt (as Debian builds it).
SOURCE=spdlog
DEPENDS="fmt"

build() {
  cmake_configure -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  cmake_build_install
  fold_pc "$STAGE/lib/pkgconfig/spdlog.pc"
}
