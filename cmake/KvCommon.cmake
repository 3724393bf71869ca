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

# The labels that sort the cases by what they need, and so by what they cost;
# every case carries exactly one of them (`ctest -L quick` and so on):
#   quick    needs neither a machine nor a display: seconds;
#   display  needs an X display (the GUI harness, kvtest_gui), most of them on
#            a test machine, but no backup server and no installed service;
#   road     runs on a machine of the machine host without a display, or
#            needs the backup-server stand-in behind sshd or the installed
#            service (labels testbed, road, client_road), with the display
#            or without.
set(KV_COST_LABELS quick display road)
# A road and a display case that give no COST of their own get these, so that
# on a fresh build folder CTest starts the road, then the display cases and
# the quick ones last (the longest first, as its timings do once recorded).
set(KV_ROAD_COST 60)
set(KV_DISPLAY_COST 20)

# The targets `target` links, directly or through the libraries it links.
function(kv_linked_targets out target)
  set(seen ${${out}})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(usage ${current} INTERFACE_LINK_LIBRARIES)
    if(usage)
      list(APPEND links ${usage})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The cost label of a test program's cases: the one its LABELS name, else the
# one what it links and its labels say it needs.
function(kv_cost_label out target labels)
  set(named "")
  foreach(label IN LISTS labels)
    if(label IN_LIST KV_COST_LABELS)
      list(APPEND named ${label})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES named)
  list(LENGTH named count)
  if(count GREATER 1)
    message(FATAL_ERROR "${target}: more than one cost label (${named})")
  elseif(count EQUAL 1)
    set(${out} ${named} PARENT_SCOPE)
    return()
  endif()
  set(linked "")
  kv_linked_targets(linked ${target})
  if("testbed" IN_LIST labels OR "client_road" IN_LIST labels)
    set(${out} road PARENT_SCOPE)
  elseif("kvtest_gui" IN_LIST linked)
    set(${out} display PARENT_SCOPE)
  elseif("kvwin32_testing" IN_LIST linked)
    set(${out} road PARENT_SCOPE)
  else()
    set(${out} quick PARENT_SCOPE)
  endif()
endfunction()

# kv_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [PROCESSORS n]
#             [COST seconds])
# One GoogleTest executable, its cases registered with CTest one by one.
# LABELS: the component's labels; the cost label (quick, display, road) is
# added from what the program links unless one of them is named here.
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
  kv_cost_label(cost_label ${T_NAME} "${T_LABELS}")
  set(labels ${T_LABELS} ${cost_label})
  list(REMOVE_DUPLICATES labels)
  if(NOT T_COST AND cost_label STREQUAL "road")
    set(T_COST ${KV_ROAD_COST})
  elseif(NOT T_COST AND cost_label STREQUAL "display")
    set(T_COST ${KV_DISPLAY_COST})
  endif()
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  # Labels are a list, which the discovered tests' property list cannot carry
  # whole: a script run after the discovery's own sets them on every test found.
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
  file(WRITE "${label_script}"
    "foreach(kv_test IN LISTS ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${kv_test}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()
