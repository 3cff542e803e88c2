# libqrencode (LGPL): a DLL, its C runtime support inside.
SOURCE=qrencode
DEPENDS=""

build() {
  cmake_configure -DBUILD_SHARED_LIBS=ON -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON \
    -DCMAKE_SHARED_LINKER_FLAGS="$DLL_LDFLAGS"
  cmake_build_install
  rm -rf "$STAGE/lib/cmake"
}
