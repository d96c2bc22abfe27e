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

# "Suite.Test", or a parameterized "Prefix/Suite.Test/Value", for any of the names given.
function(orvik_test_names_pattern out)
  list(JOIN ARGN "|" names)
  string(REPLACE "." "\\." names "${names}")
  set(${out} "(^|/)(${names})(\\.|/|$)" PARENT_SCOPE)
endfunction()

# orvik_peer_tests(<target> ALL [EXCEPT <Suite or Suite.Test>...] | <Suite or Suite.Test>...): labels
# "peer" the tests that talk to a program they start (broker, agent, OPC UA helper, D-Bus stand-in, FTP
# server, simulator). Only these get a second try in scripts/test: such a program's start and pace
# follow the machine's load. Every other test has to pass at once. Call it after the target's tests
# are declared.
function(orvik_peer_tests target)
  if(NOT TARGET ${target} OR NOT ARGN)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "" "EXCEPT")
  if(arg_ALL)
    set(match "test MATCHES [==[.]==]")
  else()
    orvik_test_names_pattern(pattern ${arg_UNPARSED_ARGUMENTS})
    set(match "test MATCHES [==[${pattern}]==]")
  endif()
  if(arg_EXCEPT)
    orvik_test_names_pattern(pattern ${arg_EXCEPT})
    string(APPEND match " AND NOT test MATCHES [==[${pattern}]==]")
  endif()
  # Discovered tests are known only when ctest reads their list: the labels are set by a file read
  # after it, in the folder that declared the target.
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(count TARGET ${target} PROPERTY ORVIK_PEER_LABEL_FILES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY ORVIK_PEER_LABEL_FILES ${count})
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_peer_labels_${count}.cmake")
  file(WRITE "${file}"
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(${match})\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS peer)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY "${dir}" APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
