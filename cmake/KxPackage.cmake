# One library and one test executable per package; static unless BUILD_SHARED_LIBS is on, which
# lets CMake refuse a cycle between packages.
#
#   kx_package(DEPS baselib/io error LIBS ZLIB::ZLIB TEST_DEPS test/support TEST_LIBS ...)
#
# The package path is the folder's path below src/ (or below the project root for test/...);
# the library is kx_<path with _>, its tests kx_<path with _>_test. DEPS and TEST_DEPS name
# packages by path; LIBS and TEST_LIBS name outside targets.

function(kx_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "kx_${name}" PARENT_SCOPE)
endfunction()

function(kx_package)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  kx_target_name(lib "${rel}")

  set(deps "")
  foreach(d IN LISTS P_DEPS)
    kx_target_name(t "${d}")
    list(APPEND deps ${t})
  endforeach()
  set(test_deps "")
  foreach(d IN LISTS P_TEST_DEPS)
    kx_target_name(t "${d}")
    list(APPEND test_deps ${t})
  endforeach()

  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  set(sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM sources ${test_sources})
  endif()

  # Packages under test/ are included as "test/support/...".
  set(includes "${PROJECT_SOURCE_DIR}/src")
  if(rel MATCHES "^test/")
    list(APPEND includes "${PROJECT_SOURCE_DIR}")
  endif()

  if(sources)
    add_library(${lib} ${sources})
    target_include_directories(${lib} PUBLIC ${includes})
    target_link_libraries(${lib} PUBLIC ${deps} ${P_LIBS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${includes})
    target_link_libraries(${lib} INTERFACE ${deps} ${P_LIBS} Threads::Threads)
  endif()

  if(test_sources)
    add_executable(${lib}_test ${test_sources})
    target_include_directories(${lib}_test PRIVATE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${lib}_test PRIVATE ${lib} ${test_deps} ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "KX_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  endif()
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt, so a new package needs no edit elsewhere.
function(kx_add_packages root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir "${f}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()
