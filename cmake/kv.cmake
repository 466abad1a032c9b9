# kv_library(NAME DIR [DEPS ...]): a static library of every .cpp/.c under the calling folder
# (not recursing into folders that have their own CMakeLists.txt).
function(kv_library name)
  cmake_parse_arguments(A "" "" "DEPS;PUBLIC_INCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// empty library\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# Test code is compiled for compile speed: the machine it drives is in the libraries, built with
# full optimisation.
# The test framework's headers are most of a test source's compile time: every test target
# reuses one precompiled copy of them (a target whose flags differ falls back to the headers).
# Test programs are compiled in batches of sources: each batch parses the shared headers once.
# Libraries are not: a fake in the test support library replaces a library's object whole.
function(kv_test_options target)
  target_compile_options(${target} PRIVATE -O1)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KV_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  if(TARGET kv_test_pch)
    # SDL's flags define _REENTRANT; every test defines it so that one header copy fits all.
    target_compile_definitions(${target} PRIVATE _REENTRANT)
    # Through a precompiled header gcc 12 no longer treats the string library's inlined copies
    # as system code and reports its known false out-of-bounds copies in them.
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    target_precompile_headers(${target} REUSE_FROM kv_test_pch)
  endif()
endfunction()

# kv_test_dir(NAME [DEPS ...]): one GoogleTest executable test_NAME of every .cpp in the calling folder.
function(kv_test_dir name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} kv_test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(test_${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kv_test_options(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kv_unity_skip(SOURCE...): sources (relative to the calling folder) compiled alone in a batched
# build, because their file-local names collide with a neighbour's or they set macros before
# including shared headers.
function(kv_unity_skip)
  foreach(src ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
