# The front end: ui/ is built with node (esbuild, pinned in package-lock.json)
# into ${PROJECT_BINARY_DIR}/dist, then tools/embed_assets.cpp turns dist/ into
# a C++ source holding every file Brotli-compressed with its content type.
# The result is the static library zelva_ui_assets.
# The project's own Node.js when set-up installed one (scripts/node.sh), else PATH's.
find_program(ZELVA_NODE node HINTS ${PROJECT_SOURCE_DIR}/.tools/node/bin REQUIRED)
if(NOT EXISTS ${ZELVA_NODE_MODULES}/esbuild/package.json OR NOT EXISTS ${ZELVA_NODE_MODULES}/preact/package.json)
  message(FATAL_ERROR "esbuild/preact missing in ${ZELVA_NODE_MODULES}: the pinned npm packages are not "
    "installed. Run scripts/build.sh (or scripts/run.sh, scripts/test.sh): its set-up installs them with "
    "`npm ci` and the project's Node.js.")
endif()

file(GLOB_RECURSE ZELVA_UI_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(ZELVA_UI_DIST ${PROJECT_BINARY_DIR}/dist)
add_custom_command(
  OUTPUT ${ZELVA_UI_DIST}/index.html
  COMMAND ${ZELVA_NODE} ${PROJECT_SOURCE_DIR}/ui/build.mjs ${ZELVA_UI_DIST}
  DEPENDS ${ZELVA_UI_SOURCES} ${PROJECT_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Building the front end (ui/ -> dist/)")

add_executable(zelva_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_compile_options(zelva_embed_assets PRIVATE ${ZELVA_WARNINGS})
target_link_libraries(zelva_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(ZELVA_UI_ASSETS_CPP ${PROJECT_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${ZELVA_UI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND zelva_embed_assets ${ZELVA_UI_DIST} ${ZELVA_UI_ASSETS_CPP}
  DEPENDS zelva_embed_assets ${ZELVA_UI_DIST}/index.html
  COMMENT "Embedding the front end")
add_library(zelva_ui_assets STATIC ${ZELVA_UI_ASSETS_CPP})
target_include_directories(zelva_ui_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_features(zelva_ui_assets PUBLIC cxx_std_20)
