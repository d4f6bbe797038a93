# One static library per source folder. Sources are globbed so that adding a
# file never needs a CMake edit; CONFIGURE_DEPENDS makes Ninja re-glob.
function(glimra_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest executable per test folder, named tests_<library>.
function(glimra_tests name dir)
  _glimra_test_executable(${name} ${dir} "" 300 ${ARGN})
endfunction()

# One benchmark program per file under bench/<dir>.
function(glimra_benchmarks dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${dir}/*_bench.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    target_include_directories(${_name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_name} PRIVATE ${ARGN} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()

# A GoogleTest executable whose tests carry a CTest label, so that a build
# made for one tool (a sanitizer) can run just those: ctest -L <label>.
function(glimra_labelled_tests name dir label)
  _glimra_test_executable(${name} ${dir} "${label}" 600 ${ARGN})
endfunction()

function(_glimra_test_executable name dir label timeout)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE GLIMRA_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  if(label)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()
