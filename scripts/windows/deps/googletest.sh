# GoogleTest for the unit tests: gtest and gtest_main, with Windows'
# threads (the library and its users must agree on the threading of
# gtest-port.h, which on MinGW is Windows').
SOURCE=googletest
DEPENDS=""

build() {
  cmake_configure -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF
  cmake_build_install
  for f in "$STAGE"/lib/pkgconfig/*.pc; do fold_pc "$f"; done
}
