# tamsel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>]
#                 [RUN_SERIAL] [SERIAL <gtest filter>] [GL] [FAST_STACKS] [LONG <gtest filter>
#                 [LONG_TIMEOUT <s>]])
#
# One GoogleTest executable, its cases registered with CTest one by one. The label "tsan" marks
# tests that the ThreadSanitizer build runs too; "slow" marks tests that start real peers.
# RUN_SERIAL keeps other tests from running beside these: for tests that encode and send in real
# time, which a machine busy with a parallel ctest could not keep up with. SERIAL does the same for
# the cases its filter selects only, in a program whose other cases may share the machine. The
# cases that the LONG filter selects run in real time for more than about 20 s: they get the label
# "long" in place of LABELS (and LONG_TIMEOUT, 300 s unless given), so that a run can leave them out
# with "-LE long".
# FAST_STACKS marks tests that allocate without pause from several threads for long: in the
# AddressSanitizer build their allocation stacks are recorded with the fast unwinder, which stops at
# the first library frame, in place of full stacks, which made them five times slower. Only for
# programs that do not load GStreamer: there GLib's dropped quark blocks (Tools/lsan.supp) can only
# be told apart by their full stacks.
# GL marks tests whose processes draw with the software GL driver: in the AddressSanitizer build the
# driver is preloaded into them, so that it stays loaded until LeakSanitizer looks at exit. Unloaded
# (as GStreamer's GL display does when it goes), the driver's blocks that only it still pointed to
# would be reported as leaks that name no library. There the driver also interprets its shaders
# (softpipe) instead of compiling them (llvmpipe): each compiled shader registers its unwind tables
# with libgcc, whose next stack walk sorts them under its lock and allocates while it holds it, and
# AddressSanitizer's full stack walk of that allocation waits for the same lock for ever.
#
# Build targets that make only what a ctest run needs: "tamsel_tests" every test program (and what
# the tests start), "tamsel_tests_<label>" those with a case of that label.
find_package(GTest REQUIRED)
include(GoogleTest)
if(TAMSEL_SANITIZE MATCHES address)
  find_file(TAMSEL_SOFTWARE_GL_DRIVER swrast_dri.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri REQUIRED
    NO_DEFAULT_PATH)
endif()

add_custom_target(tamsel_tests)

# The test frameworks and fmt (which the log header includes) take longer to parse than most tests
# take to compile: every test program uses one precompiled header of them, made once by this
# otherwise empty program (its compile flags are those of the tests).
set(pch_source ${CMAKE_CURRENT_BINARY_DIR}/TestPrecompiledHeader.cpp)
file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The test programs' precompiled header is made with this file.\n")
add_executable(tamsel_test_pch EXCLUDE_FROM_ALL ${pch_source})
target_link_libraries(tamsel_test_pch PRIVATE tamsel_testsupport GTest::gmock GTest::gtest_main)
target_precompile_headers(tamsel_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>)

# Makes `target` part of the build targets of the tests and of each label in the list.
function(tamsel_add_to_test_targets target)
  add_dependencies(tamsel_tests ${target})
  foreach(label IN LISTS ARGN)
    if(NOT TARGET tamsel_tests_${label})
      add_custom_target(tamsel_tests_${label})
    endif()
    add_dependencies(tamsel_tests_${label} ${target})
  endforeach()
endfunction()

function(tamsel_add_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL;GL;FAST_STACKS" "TIMEOUT;SERIAL;LONG;LONG_TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tamsel_testsupport GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tamsel_test_pch)
  if(TAMSEL_FUZZ)
    # Tests beside the plug-in's parts run without the fuzzer's coverage feedback.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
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
  # Two properties of one value each: a list value would not survive the way to the discovered tests.
  set(environment "")
  if(ARG_GL AND TAMSEL_SOFTWARE_GL_DRIVER)
    set(environment ENVIRONMENT "GALLIUM_DRIVER=softpipe"
      ENVIRONMENT_MODIFICATION "LD_PRELOAD=set:${TAMSEL_SOFTWARE_GL_DRIVER}")
    list(APPEND properties ${environment})
  endif()
  if(ARG_FAST_STACKS AND TAMSEL_SANITIZE MATCHES address)
    if(environment)
      message(FATAL_ERROR "${name}: GL and FAST_STACKS would each need the environment modification")
    endif()
    set(environment ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=1")
    list(APPEND properties ${environment})
  endif()
  if(ARG_LONG)
    tamsel_add_to_test_targets(${name} ${ARG_LABELS} long)
  else()
    tamsel_add_to_test_targets(${name} ${ARG_LABELS})
  endif()

  # The cases of the SERIAL and LONG filters are registered apart, each with its properties; a case
  # that both select is a long one. The rest are registered with the plain properties.
  set(others "")
  foreach(filter IN ITEMS "${ARG_SERIAL}" "${ARG_LONG}")
    if(filter AND others)
      string(APPEND others ":${filter}")
    elseif(filter)
      set(others "${filter}")
    endif()
  endforeach()
  if(ARG_SERIAL)
    set(serial_filter "${ARG_SERIAL}")
    if(ARG_LONG)
      string(APPEND serial_filter "-${ARG_LONG}")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${serial_filter}"
      PROPERTIES ${properties} RUN_SERIAL TRUE)
  endif()
  if(ARG_LONG)
    if(NOT ARG_LONG_TIMEOUT)
      set(ARG_LONG_TIMEOUT 300)
    endif()
    # One label only: a list value would not survive the way to the discovered tests' properties.
    set(long_properties TIMEOUT ${ARG_LONG_TIMEOUT} LABELS long)
    if(ARG_RUN_SERIAL)
      list(APPEND long_properties RUN_SERIAL TRUE)
    endif()
    list(APPEND long_properties ${environment})
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${ARG_LONG}"
      PROPERTIES ${long_properties})
  endif()
  if(others)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-${others}"
      PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${properties})
  endif()
endfunction()
