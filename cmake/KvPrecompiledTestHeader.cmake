# GoogleTest's header, precompiled for the test programs' sources.
#
# Unoptimised and with the sanitizers, parsing <gtest/gtest.h> is a large share
# of the compile of a test source. A test source that includes it itself is
# compiled on the header precompiled once, instead of parsing it again: one
# precompiled header for each kind of compile (the compiler refuses one made with
# other settings, and with -Winvalid-pch and -Werror that refusal stops the
# build), shared by the test programs of that kind. A source that does not
# include the header, or is marked SKIP_PRECOMPILE_HEADERS (one that checks that
# headers compile on their own), is compiled as it is. The header holds nothing
# but GoogleTest's own, so a test source sees what it includes anyway.
#
# Off by default behind a compiler launcher (ccache does not cache the compiles
# that use a precompiled header unless its sloppiness allows it).
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(kv_precompiled_test_header_default OFF)
else()
  set(kv_precompiled_test_header_default ON)
endif()
option(KV_PRECOMPILED_TEST_HEADER "Precompile GoogleTest's header for the test programs' sources"
       ${kv_precompiled_test_header_default})

# kv_includes_gtest(path variable): whether the file includes <gtest/gtest.h>
# itself or through a header of its own folder that does (a fixture's).
function(kv_includes_gtest path variable)
  file(STRINGS ${path} gtest_include REGEX "^#include <gtest/gtest\\.h>")
  if(NOT gtest_include)
    get_filename_component(folder ${path} DIRECTORY)
    file(STRINGS ${path} local_includes REGEX "^#include \"[^\"/]+\"")
    foreach(line IN LISTS local_includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(EXISTS ${folder}/${header})
        file(STRINGS ${folder}/${header} gtest_include REGEX "^#include <gtest/gtest\\.h>")
        if(gtest_include)
          break()
        endif()
      endif()
    endforeach()
  endif()
  if(gtest_include)
    set(${variable} ON PARENT_SCOPE)
  else()
    set(${variable} OFF PARENT_SCOPE)
  endif()
endfunction()

# kv_precompile_test_header(target source...)
# The test program target's sources that include <gtest/gtest.h> use the
# precompiled header of its kind of compile: the flags and definitions of the
# directory it is declared in (the precompiled header's own target is declared
# there too, so it gets them as well) and a position-independent executable's.
function(kv_precompile_test_header target)
  if(NOT KV_PRECOMPILED_TEST_HEADER)
    return()
  endif()
  get_directory_property(directory_definitions COMPILE_DEFINITIONS)
  get_directory_property(directory_options COMPILE_OPTIONS)
  string(SHA1 kind "${CMAKE_CXX_FLAGS}|${directory_definitions}|${directory_options}")
  string(SUBSTRING ${kind} 0 12 kind)
  set(holder kv_gtest_pch_${kind})
  if(NOT TARGET ${holder})
    set(holder_source ${PROJECT_BINARY_DIR}/kv_gtest_pch/${holder}.cpp)
    file(CONFIGURE OUTPUT ${holder_source}
         CONTENT "// The precompiled GoogleTest header's own target.\n")
    add_library(${holder} OBJECT ${holder_source})
    # The test programs are compiled as position-independent executables.
    set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${holder} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_link_libraries(${holder} PRIVATE kv_options GTest::gtest)
    target_precompile_headers(${holder} PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
  foreach(source IN LISTS ARGN)
    if(source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    kv_includes_gtest(${path} gtest_include)
    if(NOT gtest_include)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
