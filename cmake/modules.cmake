# zelva_module(<name> DEPS <targets...>)
# One static library per subsystem folder: every .cpp directly in src/<name>
# (sub-folders are libraries of their own). Includes are rooted at src/.
function(zelva_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(zelva_${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(zelva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zelva_${name} PRIVATE ${ZELVA_WARNINGS})
  target_link_libraries(zelva_${name} PUBLIC ${M_DEPS})
endfunction()

# zelva_test_suite(<folder> DEPS <targets...>)
# One GoogleTest binary per folder under tests/, discovered by ctest.
function(zelva_test_suite folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname ${folder})
  add_executable(test_${tname} ${srcs})
  target_compile_options(test_${tname} PRIVATE ${ZELVA_WARNINGS} -Wno-null-dereference)
  target_include_directories(test_${tname} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${tname} PRIVATE ${T_DEPS} zelva_test_support GTest::gmock GTest::gtest_main)
  target_link_options(test_${tname} PRIVATE -Wl,--exclude-libs,ALL)
  gtest_discover_tests(test_${tname} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZELVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZELVA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
