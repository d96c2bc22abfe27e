# orvik_add_tests(<target> <lib> <sources>...): one GoogleTest binary per library. Each test runs in a
# process of its own with its own data and XDG folders (set up by the shared test main).
function(orvik_add_tests target lib)
  # A library whose tests have not landed yet lists none.
  if(NOT ORVIK_TESTS OR NOT ARGN)
    return()
  endif()
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${lib} orvik_test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endfunction()
