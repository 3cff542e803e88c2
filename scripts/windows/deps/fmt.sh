# fmt, as spdlog uses it (Debian's spdlog builds on the separate fmt).
SOURCE=fmtlib
DEPENDS=""

build() {
  cmake_configure -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  cmake_build_install
  fold_pc "$STAGE/lib/pkgconfig/fmt.pc"
}
