# trelm_library(NAME [DEPS ...]): a static library of every .cpp in the calling folder and its
# subfolders (test folders and EXCLUDE files left out). A folder with no sources yet gives an interface library.
function(trelm_library name)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# trelm_test(NAME [NO_PROGRAM] [SOURCES ...] [DEPS ...]): a GoogleTest executable registered with
# ctest. Without SOURCES it takes every *_test.cpp of the calling folder (not its subfolders), so
# several people can add test files to one folder without touching its CMakeLists.txt.
# NO_PROGRAM: the tests never start the trelm program, so building them need not build it.
function(trelm_test name)
  cmake_parse_arguments(A "NO_PROGRAM" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(NOT A_SOURCES)
      return()
    endif()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests that drive the real program find it next to the build root.
  if(TARGET trelm AND NOT A_NO_PROGRAM)
    add_dependencies(${name} trelm)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TRELM_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};TRELM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
