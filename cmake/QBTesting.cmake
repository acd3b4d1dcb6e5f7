# qb_add_test(<name> [NO_SUPPORT] [SHARDS <n>] [OWN_PROCESS <suite>...] [STARTS_PROGRAMS <suite>...]
#             [LONG <suite>...] SOURCES <files...> LIBS <targets...>)
# NO_SUPPORT: the test brings its own main() (GUI tests that need a QApplication); it still gets
# the helpers of QBTestSupport.h.
# One GoogleTest executable; every test runs under Qt's offscreen platform with a private
# settings store, home and temporary folder, so tests never touch the user's own files.
#
# How CTest runs it depends on QB_TEST_SHARDS:
# - OFF (the default for a developer's tree): one CTest test, and one process, per GoogleTest test.
# - ON (scripts/test): the program's tests are split into <n> shards (GoogleTest's own sharding,
#   which deals the tests out in turn), each one CTest test run in one process. Starting a Qt
#   program for each of some 2,400 tests costs more processor time than most tests themselves,
#   and the sanitizers make every start dearer still. The suites named by OWN_PROCESS keep one
#   process per test in both modes: they hold state that lives as long as a process (a D-Bus
#   connection to a private Avahi, which libdbus keeps once made). SHARDS 0 keeps one process per
#   test for the whole program.
# - STARTS_PROGRAMS names the suites whose tests start other programs (fitsverify, python,
#   indiserver, avahi-daemon). In the ThreadSanitizer tree (QB_TSAN) they keep one process per test
#   as OWN_PROCESS suites do: once a program has been started while other threads run,
#   ThreadSanitizer no longer sees every lock of the process and would blame the tests that follow
#   in it for races that are not there. Elsewhere they run in the shards.
# - LONG names the suites whose tests go end to end with whole frames (through the panels, into
#   files that fitsverify and astropy read, from a peer's exposures), or load hundreds of files
#   each judged by an outside program. Where one of them runs in a process of its own it is given
#   the time that takes on two loaded processors (below), not the two minutes of the others: at
#   loads of 25 and more those tests ran out of two minutes while every step still made progress.
#   A shard's time-out already covers them.
option(QB_TEST_SHARDS "Run each test program in a few shards instead of one process per test" OFF)

function(qb_add_test name)
  cmake_parse_arguments(ARG "NO_SUPPORT" "SHARDS" "SOURCES;LIBS;OWN_PROCESS;STARTS_PROGRAMS;LONG" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # A test program's own sources are set-up and assertions, not computation, and most of a tree's
  # compile time is theirs: at -O0 they compile in about half the time -O1 takes. The libraries
  # under test and the emulators keep the tree's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  # QBTestSupport brings main() (a QCoreApplication whose event loop serves dispatchMain) and the
  # shared helpers: waiting for an event with a bound, a private settings store.
  if(TARGET QBTestSupport)
    target_link_libraries(${name} PRIVATE QBTestSupport)
  endif()
  if(TARGET QBTestMain AND NOT ARG_NO_SUPPORT)
    target_link_libraries(${name} PRIVATE QBTestMain)
  endif()
  if(TARGET QBThreadSanitizerClone)
    target_link_libraries(${name} PRIVATE QBThreadSanitizerClone)
  endif()
  target_compile_definitions(${name} PRIVATE QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             QB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The sanitizer options come from the caller's environment (scripts/test), leak detection
  # included.
  set(environment "QT_QPA_PLATFORM=offscreen")
  # A test of its own process: two minutes, stretched in a sanitizer tree, where a test through
  # the panels with a camera's whole frames takes over a minute on a busy machine.
  set(test_timeout 120)
  # A test of a LONG suite: what one takes on two processors shared with four busy loops is a few
  # seconds, but a loaded machine (each of its frames read back by a Python that starts again)
  # stretches it twentyfold and more.
  set(long_timeout 600)
  if(QB_SANITIZE OR QB_TSAN)
    set(test_timeout 300)
    set(long_timeout 900)
  endif()
  if(ARG_LONG)
    # The tests gtest_discover_tests registers exist only when ctest reads the tree, so their
    # time-out is raised by a script ctest includes after the discovered list
    # (<name>_TESTS): a plain test (Suite.Test) or a parameterised one (Prefix/Suite.Test/Case).
    list(JOIN ARG_LONG "|" long_suites)
    set(long_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_long_timeouts.cmake")
    file(WRITE "${long_script}"
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  if(test MATCHES \"^([^/.]+/)?(${long_suites})\\\\.\")\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${long_timeout})\n"
      "  endif()\n"
      "endforeach()\n")
  endif()

  set(own_suites ${ARG_OWN_PROCESS})
  if(QB_TSAN)
    list(APPEND own_suites ${ARG_STARTS_PROGRAMS})
  endif()
  set(own_filter "")
  if(own_suites)
    # A suite's plain tests (Suite.Test) and its parameterised ones (Prefix/Suite.Test/Case).
    set(own_patterns "")
    foreach(suite IN LISTS own_suites)
      list(APPEND own_patterns "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN own_patterns ":" own_filter)
  endif()

  # SHARDS 0 keeps one process per test in both modes: the device programs whose cameras finish
  # their work on lanes of their own, which a test's end does not wait for.
  if(NOT QB_TEST_SHARDS OR (DEFINED ARG_SHARDS AND ARG_SHARDS EQUAL 0))
    # NO_PRETTY_VALUES: a parameterised case is named by the name CaseName gives it, never by the
    # printed bytes of its parameter (pointers, control bytes), so two listings agree and
    # --rerun-failed finds its tests again.
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${test_timeout})
    if(ARG_LONG)
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${long_script}")
    endif()
    return()
  endif()

  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  set(exclude "")
  if(own_filter)
    set(exclude "--gtest_filter=-${own_filter}")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      TEST_FILTER "${own_filter}"
      PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${test_timeout})
    if(ARG_LONG)
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${long_script}")
    endif()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}/${index} COMMAND ${name} ${exclude})
    set_tests_properties(${name}/${index} PROPERTIES
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}"
      TIMEOUT 900)
  endforeach()
endfunction()
