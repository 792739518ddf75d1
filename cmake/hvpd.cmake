# Shared build rules for every layer, test, tool and fuzz target.

# -Werror is for the trees scripts/test builds; a user's build with another compiler or
# build type should not fail on a new warning.
option(HVPD_WERROR "Treat warnings as errors" OFF)
set(HVPD_WARNINGS -Wall -Wextra)
if(HVPD_WERROR)
  list(APPEND HVPD_WARNINGS -Werror)
endif()
add_compile_options(${HVPD_WARNINGS})
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
include_directories(${CMAKE_SOURCE_DIR})

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Release keeps assertions on: a failed invariant must stop the daemon, not corrupt state.
string(REPLACE "-DNDEBUG" "" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
string(REPLACE "-DNDEBUG" "" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")

if(HVPD_SANITIZE)
  string(REPLACE ";" "," _san "${HVPD_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()

if(HVPD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# hvpd_library(NAME SOURCES ... [DEPS ...])
function(hvpd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# hvpd_test(NAME SOURCES ... [DEPS ...] [THREADED] [LABELS ...])
# THREADED tests also run in the ThreadSanitizer tree; others are skipped there.
function(hvpd_test name)
  cmake_parse_arguments(A "THREADED;SYSTEM" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(HVPD_SANITIZE STREQUAL "thread" AND NOT A_THREADED)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  hvpd_link_stack(${name})
  # Tests may use exceptions through gtest's own macros only.
  target_compile_options(${name} PRIVATE -fexceptions)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(labels ${A_LABELS})
  if(A_SYSTEM)
    list(APPEND labels system)
  endif()
  if(NOT labels)
    set(labels unit)
  endif()
  # A system test runs two daemons, the emulator and peer tools: counted as
  # two of ctest's slots, so a loaded run does not starve them, and given the
  # whole of ctest's time-out, so a slow run still ends on the test's own
  # deadlines and prints the daemons' logs.
  set(procs 1)
  if(A_SYSTEM)
    set(procs 2)
    set(A_TIMEOUT 600)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}" PROCESSORS ${procs})
endfunction()

# hvpd_fuzz(NAME SOURCES ... [DEPS ...]): a libFuzzer target and its corpus replay.
function(hvpd_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  hvpd_link_stack(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# hvpd_layer(NAME [DEPS lib...]): the static library of the current layer
# folder, from every .cc file in it, linked with the layer libraries it uses
# and nothing else (the folder's row of the level map in scripts/check-layers).
# Every layer library is recorded so tests, tools, fuzz targets and
# benchmarks can link the whole stack without listing it, and each gets a
# link check: the whole library linked with only what it names, so that a
# call into a library it does not name (an upward call) fails the build.
function(hvpd_layer name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()  # headers only, so far
  endif()
  hvpd_library(${name} SOURCES ${srcs} DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY HVPD_ALL_LIBS ${name})
  if(NOT HVPD_FUZZ)
    add_executable(${name}_linkcheck ${CMAKE_SOURCE_DIR}/cmake/linkcheck_main.cc)
    target_link_libraries(${name}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  endif()
endfunction()

# Links target with every layer library, resolving references in any order.
function(hvpd_link_stack target)
  get_property(libs GLOBAL PROPERTY HVPD_ALL_LIBS)
  if(libs)
    string(REPLACE ";" "," joined "${libs}")
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
  endif()
  find_package(SQLite3 QUIET)
  if(SQLite3_FOUND)
    target_link_libraries(${target} PRIVATE SQLite::SQLite3)
  endif()
  target_link_libraries(${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
