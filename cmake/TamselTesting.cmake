# tamsel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#                 [RUN_SERIAL] [LONG <gtest filter> [LONG_TIMEOUT <s>]])
#
# One GoogleTest executable, its cases registered with CTest one by one. The label "tsan" marks
# tests that the ThreadSanitizer build runs too; "slow" marks tests that start real peers.
# RUN_SERIAL keeps other tests from running beside these: for tests that encode and send in real
# time, which a machine busy with a parallel ctest could not keep up with. The cases that the
# LONG filter selects run in real time for more than about 20 s: they get the label "long" in place
# of LABELS (and LONG_TIMEOUT, 300 s unless given), so that a run can leave them out with "-LE long".
find_package(GTest REQUIRED)
include(GoogleTest)

function(tamsel_add_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;LONG;LONG_TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tamsel_testsupport GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # An empty LABELS value would vanish from the list and turn TIMEOUT into a label.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(NOT ARG_LONG)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${properties})
    return()
  endif()
  if(NOT ARG_LONG_TIMEOUT)
    set(ARG_LONG_TIMEOUT 300)
  endif()
  # One label only: a list value would not survive the way to the discovered tests' properties.
  set(long_properties TIMEOUT ${ARG_LONG_TIMEOUT} LABELS long)
  if(ARG_RUN_SERIAL)
    list(APPEND long_properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-${ARG_LONG}"
    PROPERTIES ${properties})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "${ARG_LONG}"
    PROPERTIES ${long_properties})
endfunction()
