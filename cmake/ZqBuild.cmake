# Shared build settings: warnings, sanitizers and helpers for libraries and tests.

# Our code builds warning-free; warnings become errors only when asked
# (ZQ_WERROR, on in CI), so a user's build never fails on a new compiler's
# warning.
option(ZQ_WERROR "Treat compiler warnings as errors" OFF)
set(ZQ_WARNINGS -Wall -Wextra)
if(ZQ_WERROR)
  list(APPEND ZQ_WARNINGS -Werror)
endif()

# GCC 12 at -O3 inlines libstdc++'s string concatenation ("a" + std::string)
# into bogus -Wrestrict warnings (GCC bug 105651) in many files. Release keeps
# -O3 and drops only that warning; the other build types still check it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()

# Finds a package the build needs; without it the configure stops and names
# the Debian package to install (then any further hint, such as the option
# that turns the feature off), so that no feature drops out quietly.
macro(zq_require_package package debian_package)
  find_package(${package} QUIET)
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR "${package} not found: install ${debian_package}${ARGN}")
  endif()
endmacro()

if(ZQ_FUZZ)
  # Coverage for every library, so fuzzers learn from the code they drive.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZQ_SANITIZE OR ZQ_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A library of the task itself: our warnings and no exceptions.
function(zq_task_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${ZQ_WARNINGS} -fno-exceptions)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# Our own code outside the task's libraries (tools, tests, benchmarks).
function(zq_warnings target)
  target_compile_options(${target} PRIVATE ${ZQ_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# zq_add_test(NAME name SOURCES ... LIBS ... LABEL unit|system|slow)
# SERIAL takes a gtest filter of cases that count rates over seconds: they run
# alone, so that tests running beside them cannot slow their peers down.
function(zq_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;SERIAL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zq_warnings(${T_NAME})
  # Tests include their shared fixtures as "tests/<folder>/<file>.h".
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${T_NAME} PRIVATE
    ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_SERIAL)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "ZQ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    return()
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${T_SERIAL}"
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "ZQ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_SERIAL}"
    PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "ZQ_SOURCE_DIR=${CMAKE_SOURCE_DIR}" RUN_SERIAL TRUE)
endfunction()
