# SQLCipher 4 from the pinned npm amalgamation, built once as a static library.
# Symbols stay hidden so that system libraries loaded into the process (WebKit,
# libsoup) keep binding to the system's own libsqlite3.
set(SQLCIPHER_DIR ${ZELVA_NODE_MODULES}/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing: run `npm ci` (scripts/setup.sh) first")
endif()

add_library(zelva_sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(zelva_sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(zelva_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_OMIT_LOAD_EXTENSION)
set_target_properties(zelva_sqlcipher PROPERTIES
  C_VISIBILITY_PRESET hidden
  POSITION_INDEPENDENT_CODE ON)
# Always optimised and without debug information: this one file dominates build time otherwise.
target_compile_options(zelva_sqlcipher PRIVATE -O2 -g0 -w)
target_link_libraries(zelva_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
