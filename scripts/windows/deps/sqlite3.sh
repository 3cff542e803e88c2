# SQLite: the amalgamation made from Debian's source with the host's
# compiler and Tcl, then compiled for Windows with the options of Debian's
# build that the server's database relies on (serialized threading, secure
# delete, column metadata for SQLiteCpp, URIs, math functions, lookaside off,
# Debian's limits). FTS, R*Tree and the session extension are left out.
SOURCE=sqlite3
DEPENDS=""

build() {
  mkdir -p "$BUILD/host"
  (cd "$BUILD/host" && env CC=$HOST_CC CFLAGS=-O1 CPPFLAGS= LDFLAGS= "$SRC/configure" --disable-tcl \
    --disable-readline --disable-editline --disable-shared && make sqlite3.c sqlite3.h)
  CPPFLAGS="$CPPFLAGS -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_ENABLE_UNLOCK_NOTIFY"
  make_objects libsqlite3.a "$BUILD/host/sqlite3.c"
  install -Dm644 "$BUILD/obj/libsqlite3.a" "$STAGE/lib/libsqlite3.a"
  install -Dm644 -t "$STAGE/include" "$BUILD/host/sqlite3.h" "$SRC/src/sqlite3ext.h"
  write_pc sqlite3 "$UPSTREAM_VERSION" "-lsqlite3"
}
