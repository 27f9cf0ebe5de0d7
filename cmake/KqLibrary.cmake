# kq_library(<name> [UNITY] [DEPS <targets>...] [TEST_DEPS <targets>...] [SUBDIRS <dirs>...])
#
# One static library per directory, named after its namespace. Every *.cpp
# in the directory (and in the platform-variant SUBDIRS such as "unix")
# except *_test.cpp goes into the library; every *_test.cpp goes into one
# GoogleTest executable <name>_tests registered with CTest.
# KQ_TEST_COMPILE_OPTIONS are added to the test programs only.
# UNITY: the directory's files keep their file-local names apart, so with
# KQ_UNITY the library and its tests are built in batches of
# KQ_UNITY_BATCH_SIZE files; a file that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION.
function(kq_library name)
  cmake_parse_arguments(KQ "UNITY" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_d ${KQ_SUBDIRS})
    list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
  endforeach()
  set(_all "")
  set(_tests "")
  foreach(_d ${_dirs})
    file(GLOB _a CONFIGURE_DEPENDS "${_d}/*.cpp")
    file(GLOB _t CONFIGURE_DEPENDS "${_d}/*_test.cpp")
    list(APPEND _all ${_a})
    list(APPEND _tests ${_t})
  endforeach()
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(NOT _srcs)
    # A directory whose sources have not been written yet adds no target.
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${KQ_DEPS} Threads::Threads)
  # KQ_UNITY here is the keyword; the option of the same name is in the cache.
  set(_unity OFF)
  if($CACHE{KQ_UNITY} AND KQ_UNITY)
    set(_unity ON)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${_unity} UNITY_BUILD_BATCH_SIZE ${KQ_UNITY_BATCH_SIZE})
  if(KQ_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${KQ_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_tests PRIVATE ${KQ_TEST_COMPILE_OPTIONS})
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ${_unity} UNITY_BUILD_BATCH_SIZE ${KQ_UNITY_BATCH_SIZE})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
