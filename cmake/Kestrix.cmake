# Project-wide warning flags, applied per target.
function(kx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                         -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
  if(KX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Libraries build as unity builds, as the tests do (see tests/CMakeLists.txt): most of their files
# parse the same Asio, Beast and JSON headers and instantiate the same coroutine machinery, which
# merged is compiled once per batch instead of once per file. Names at file scope must differ across
# one library's files: the build scripts merge each library whole (-DCMAKE_UNITY_BUILD_BATCH_SIZE=0).
function(kx_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  # g++ warns of a class built on an anonymous-namespace type when the class is not in the main
  # file, and in a unity batch every source is an included file.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# A library from every .cpp under <dir>/src, headers under <dir>/include.
function(kx_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${dir}/include")
    kx_warnings(${name})
    kx_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}/include")
  endif()
endfunction()

# One GoogleTest program from every *_test.cpp in the calling directory.
function(kx_test_dir name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  kx_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# Each test of a program that opens real windows as a CTest entry of its own, on a virtual display
# of its own: a slow machine makes the program slow, not its limit, which then only ends a hang.
# Each test claims two CPUs, so a parallel run starts no more windows than the machine can draw
# (WebKit's web process draws beside the test's own). Listing the tests needs no display.
function(kx_window_tests target)
  cmake_parse_arguments(A "" "TIMEOUT" "" ${ARGN})
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
               bash "${PROJECT_SOURCE_DIR}/tests/support/on-display.sh" "${XVFB}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${A_TIMEOUT} PROCESSORS 2)
endfunction()
