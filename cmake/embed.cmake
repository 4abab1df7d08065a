# zelva_embed_texts(<target> <namespace> <files...>)
# Generates a C++ source holding each file's text, looked up by file name
# through `std::string_view <namespace>::embedded_text(std::string_view name)`.
function(zelva_embed_texts target ns)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  # A list would be split into separate shell words; pass it joined by "|".
  string(REPLACE ";" "|" files_arg "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed_texts.cmake
    COMMENT "Embedding texts for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
