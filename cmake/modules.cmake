# zelva_module(<name> [PARTS <sub-folders...>] DEPS <targets...>)
# One static library per subsystem folder: every .cpp directly in src/<name>
# and in the sub-folders named as PARTS (other sub-folders are libraries of
# their own). Includes are rooted at src/.
function(zelva_module name)
  cmake_parse_arguments(M "" "" "PARTS;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(part ${M_PARTS})
    file(GLOB part_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/${part}/*.cpp)
    list(APPEND srcs ${part_srcs})
  endforeach()
  add_library(zelva_${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(zelva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zelva_${name} PRIVATE ${ZELVA_WARNINGS})
  target_link_libraries(zelva_${name} PUBLIC ${M_DEPS})
endfunction()

# zelva_test_suite(<folder> DEPS <targets...> [FILTER <gtest filter>])
# One GoogleTest binary per folder under tests/ (its sub-folders included),
# discovered by ctest; FILTER leaves out of discovery the suites that run in a
# ctest entry of their own.
function(zelva_test_suite folder)
  cmake_parse_arguments(T "" "FILTER" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname ${folder})
  add_executable(test_${tname} ${srcs})
  target_compile_options(test_${tname} PRIVATE ${ZELVA_WARNINGS} -Wno-null-dereference)
  target_include_directories(test_${tname} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${tname} PRIVATE ${T_DEPS} zelva_test_support GTest::gmock GTest::gtest_main)
  target_link_options(test_${tname} PRIVATE ${ZELVA_EXCLUDE_LIBS})
  if(T_FILTER)
    gtest_discover_tests(test_${tname} DISCOVERY_TIMEOUT 60 TEST_FILTER ${T_FILTER})
  else()
    gtest_discover_tests(test_${tname} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
