# One library and one test executable per package; static unless BUILD_SHARED_LIBS is on, which
# lets CMake refuse a cycle between packages.
#
#   kx_package(DEPS baselib/io PRIVATE_DEPS error LIBS ZLIB::ZLIB TEST_DEPS test/support TEST_LIBS ...)
#
# The package path is the folder's path below src/ (or below the project root for test/...);
# the library is kx_<path with _>, its tests kx_<path with _>_test. DEPS, PRIVATE_DEPS and
# TEST_DEPS name packages by path: DEPS those the package's headers include, PRIVATE_DEPS those
# only its sources include, TEST_DEPS those its tests include beyond DEPS (scripts/check-deps
# holds the lines to the includes). LIBS and TEST_LIBS name outside targets.
# Tests are labelled `unit`, or `integration` under test/integration, and with the package path.

function(kx_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "kx_${name}" PARENT_SCOPE)
endfunction()

function(kx_target_names out)
  set(names "")
  foreach(d IN LISTS ARGN)
    kx_target_name(t "${d}")
    list(APPEND names ${t})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(kx_package)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kx_package: unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  kx_target_name(lib "${rel}")

  kx_target_names(deps ${P_DEPS})
  kx_target_names(private_deps ${P_PRIVATE_DEPS})
  kx_target_names(test_deps ${P_TEST_DEPS})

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
    # kx_flags first: its options lead every compile line, the same for every package.
    target_link_libraries(${lib} PRIVATE kx_flags PUBLIC ${deps} ${P_LIBS} Threads::Threads
                          PRIVATE ${private_deps})
    if(rel MATCHES "^test/")
      target_compile_options(${lib} PRIVATE ${kx_test_cxx_flags})
    endif()
  else()
    if(P_PRIVATE_DEPS)
      message(FATAL_ERROR "kx_package: ${rel} has no sources, so no PRIVATE_DEPS")
    endif()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${includes})
    target_link_libraries(${lib} INTERFACE ${deps} ${P_LIBS} Threads::Threads)
  endif()

  if(test_sources)
    add_executable(${lib}_test ${test_sources})
    target_include_directories(${lib}_test PRIVATE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${lib}_test PRIVATE kx_flags ${lib} ${test_deps} ${P_TEST_LIBS}
                          GTest::gmock kx_test_main)
    target_compile_options(${lib}_test PRIVATE ${kx_test_cxx_flags})
    # Throw-site stacks need the symbols of our own functions.
    target_link_options(${lib}_test PRIVATE -rdynamic)
    # Each test stays well under a few seconds; the limits leave room for a loaded machine and
    # the sanitizer builds.
    if(rel MATCHES "^test/integration/")
      set(kind integration)
      set(timeout 120)
    else()
      set(kind unit)
      set(timeout 60)
    endif()
    # Under AddressSanitizer a program is run whole (below): its limit covers every case.
    if(KX_SANITIZE MATCHES "address")
      math(EXPR timeout "${timeout} * 10")
    endif()
    set(props ENVIRONMENT "KX_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp" TIMEOUT ${timeout})
    if(KX_SANITIZE STREQUAL "thread")
      # ThreadSanitizer waits a second at the exit of a program whose other threads still run, for
      # them to race with what the exit frees; most cases leave the agent's background threads
      # running, and that wait was over half the stage's test time. A tenth of a second still
      # lets the threads that are awake meet the exit.
      set(tsan_options "atexit_sleep_ms=100")
      # A package whose tests run inside libraries built without ThreadSanitizer names, before
      # kx_package, the file that suppresses its reports in them (KX_TSAN_SUPPRESSIONS).
      if(KX_TSAN_SUPPRESSIONS)
        string(APPEND tsan_options ":suppressions=${KX_TSAN_SUPPRESSIONS}")
      endif()
      list(APPEND props ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:${tsan_options}")
    endif()
    if(KX_SANITIZE MATCHES "address")
      # One run of the whole program: with AddressSanitizer a program takes a fifth of a second to
      # start and end, which, paid for each of some seven hundred cases, was four fifths of the
      # stage's test time. Its cases then share a process, as they do when the program is run by
      # hand. Under ThreadSanitizer each case keeps a process of its own: in one process it takes
      # the mutexes of two cases' objects at one reused address for one mutex (a std::mutex ends
      # without telling it) and reports lock orders that never met.
      add_test(NAME ${lib}_test COMMAND ${lib}_test)
      set_tests_properties(${lib}_test PROPERTIES ${props})
    else()
      gtest_discover_tests(${lib}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES ${props})
    endif()
    # A directory's labels reach the tests discovered when ctest runs; a list given in
    # PROPERTIES above would not survive discovery. They reach only tests that run in the
    # directory itself: ctest files a test under its working directory.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${kind} ${rel})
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
