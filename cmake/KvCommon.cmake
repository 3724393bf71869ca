# Project-wide compile settings and helpers shared by every component.

include(${CMAKE_CURRENT_LIST_DIR}/KvPrecompiledTestHeader.cmake)

add_library(kv_options INTERFACE)
target_compile_options(kv_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers
  $<$<BOOL:${KV_WERROR}>:-Werror>
  # GCC 12's optimiser reports false overlaps, overflows and bounds inside the
  # standard library's own string and vector code (GCC bugs 105329, 105651 and
  # 107852); those checks stay on in the unoptimised builds, where they are
  # reliable.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds>)
target_include_directories(kv_options INTERFACE ${PROJECT_SOURCE_DIR}/include)

if(KV_SANITIZE)
  target_compile_options(kv_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kv_options INTERFACE -fsanitize=address,undefined)
endif()

# kv_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [PROCESSORS n]
#             [COST seconds])
# One GoogleTest executable, its cases registered with CTest one by one.
# PROCESSORS: the parallel slots each case takes, for cases that run several
# busy processes of their own (a machine, a service, an SSH server).
# COST: the seconds a case is known to take when it is far longer than the
# others; CTest starts costlier cases first, so that on a fresh build folder
# (no timings recorded yet) a long case does not start last and end the run alone.
function(kv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PROCESSORS;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kv_options GTest::gtest GTest::gtest_main GTest::gmock
                                          ${T_LIBS})
  kv_precompile_test_header(${T_NAME} ${T_SOURCES})
  set(properties TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # AddressSanitizer's strspn and strcspn wrappers, under strict_string_checks,
  # measure the whole rest of the string at every call: GTK's style parser
  # calls them token by token over its whole built-in theme, over a second of
  # processor time at each start of a GTK program. Our own code calls neither
  # function; every other check stays as the caller's ASAN_OPTIONS set it.
  if(KV_SANITIZE)
    list(APPEND properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::intercept_strspn=0")
  endif()
  if(T_PROCESSORS)
    list(APPEND properties PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  # Labels are a list, which the discovered tests' property list cannot carry
  # whole: a script run after the discovery's own sets them on every test found.
  if(T_LABELS)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${label_script}"
      "foreach(kv_test IN LISTS ${T_NAME}_TESTS)\n"
      "  set_tests_properties(\"\${kv_test}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()
