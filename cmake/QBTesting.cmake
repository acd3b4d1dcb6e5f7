# qb_add_test(<name> [NO_SUPPORT] SOURCES <files...> LIBS <targets...>)
# NO_SUPPORT: the test brings its own main() (GUI tests that need a QApplication); it still gets
# the helpers of QBTestSupport.h.
# One GoogleTest executable; every test runs under Qt's offscreen platform with a private
# settings store and temporary folder, so tests never touch the user's own settings.
function(qb_add_test name)
  cmake_parse_arguments(ARG "NO_SUPPORT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  # QBTestSupport brings main() (a QCoreApplication whose event loop serves dispatchMain) and the
  # shared helpers: waiting for an event with a bound, a private settings store.
  if(TARGET QBTestSupport)
    target_link_libraries(${name} PRIVATE QBTestSupport)
  endif()
  if(TARGET QBTestMain AND NOT ARG_NO_SUPPORT)
    target_link_libraries(${name} PRIVATE QBTestMain)
  endif()
  target_compile_definitions(${name} PRIVATE QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             QB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0"
               TIMEOUT 120)
endfunction()
