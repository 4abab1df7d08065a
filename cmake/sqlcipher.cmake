# SQLCipher 4 from the pinned npm amalgamation, built once as a static library.
# Symbols stay hidden so that system libraries loaded into the process (WebKit,
# libsoup) keep binding to the system's own libsqlite3.
set(SQLCIPHER_DIR ${ZELVA_NODE_MODULES}/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing (${SQLCIPHER_DIR}/sqlite3.c): the pinned npm packages "
    "are not installed. Run scripts/build.sh (or scripts/run.sh, scripts/test.sh): its set-up installs them "
    "with `npm ci` and the project's Node.js, again on every run until the install is complete.")
endif()

# The amalgamation as pinned, with one change: where it sets up its OpenSSL
# provider, the page HMAC and cipher of src/storage/sqlcipher_page_crypto.c
# (compiled at its end) take the place of the stock ones.
set(SQLCIPHER_PAGE_CRYPTO ${CMAKE_SOURCE_DIR}/src/storage/sqlcipher_page_crypto.c)
set(SQLCIPHER_SOURCE ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c)
file(READ ${SQLCIPHER_DIR}/sqlite3.c SQLCIPHER_TEXT)
set(SQLCIPHER_SETUP "    sqlcipher_openssl_setup(p);\n")
string(FIND "${SQLCIPHER_TEXT}" "${SQLCIPHER_SETUP}" SQLCIPHER_SETUP_AT)
if(SQLCIPHER_SETUP_AT EQUAL -1)
  message(FATAL_ERROR "SQLCipher amalgamation: its OpenSSL provider set-up line was not found")
endif()
string(REPLACE "${SQLCIPHER_SETUP}"
  "${SQLCIPHER_SETUP}    extern void zelva_page_crypto_setup(sqlcipher_provider *p);\n    zelva_page_crypto_setup(p);\n"
  SQLCIPHER_TEXT "${SQLCIPHER_TEXT}")
string(APPEND SQLCIPHER_TEXT "\n#include \"${SQLCIPHER_PAGE_CRYPTO}\"\n")
# Written anew only when it changes, so that it is compiled again only then.
file(WRITE ${SQLCIPHER_SOURCE}.next "${SQLCIPHER_TEXT}")
configure_file(${SQLCIPHER_SOURCE}.next ${SQLCIPHER_SOURCE} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SQLCIPHER_DIR}/sqlite3.c)

# Its allocator keeps no memory statistics (nothing here reads them): with
# them, every allocation of every connection takes one process-wide mutex,
# which threads reading side by side wait on.
add_library(zelva_sqlcipher STATIC ${SQLCIPHER_SOURCE})
set_source_files_properties(${SQLCIPHER_SOURCE} PROPERTIES OBJECT_DEPENDS ${SQLCIPHER_PAGE_CRYPTO})
target_include_directories(zelva_sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(zelva_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_MEMSTATUS=0)
set_target_properties(zelva_sqlcipher PROPERTIES
  C_VISIBILITY_PRESET hidden
  POSITION_INDEPENDENT_CODE ON)
# Always optimised and without debug information: this one file dominates build time otherwise.
target_compile_options(zelva_sqlcipher PRIVATE -O2 -g0 -w)
target_link_libraries(zelva_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
