# Shared build helpers.

# Warnings that hold for all of our own code.
# The fuzzing build uses another compiler whose extra warnings do not fail it.
function(nv_warnings target)
  if(NIVORAS_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# nv_test(NAME src.cc... LIBS lib...)
# One test program per call, run by CTest. Test programs use the shared
# test main (tests/support), which also runs registered child-process entry
# points when a test re-executes its own binary.
# Without NV_BUILD_TESTS nothing is made: callers guard whatever else they
# attach to a test target with if(TARGET ...) or if(NV_BUILD_TESTS).
function(nv_test name)
  if(NOT NV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  nv_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nvtesting GTest::gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# Every foo_test.cc in a folder becomes its own test program PREFIXfoo_test.
function(nv_tests_in dir)
  cmake_parse_arguments(T "" "PREFIX" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    nv_test(${T_PREFIX}${name} ${src} LIBS ${T_LIBS})
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/resources.cmake)

# nv_man_page(TARGET SUMMARY): bin/TARGET.1, the manual page made from the
# built program's --help after each build of it (cmake/man_page.cmake); the
# installer copies it into the system directory.
function(nv_man_page target summary)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${target}
            "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION}
            -DOUTPUT=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}.1
            -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page ${target}.1"
    VERBATIM)
endfunction()
