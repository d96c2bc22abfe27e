# orvik_test_code(<target>...): the targets are test code (test programs, their support, simulators):
# under the sanitizers they are compiled without optimisation (see the top CMakeLists.txt).
function(orvik_test_code)
  set_target_properties(${ARGN} PROPERTIES ORVIK_TEST_CODE ON)
endfunction()

# orvik_add_tests(<target> <lib> <sources>...): one GoogleTest binary per library. Each test runs in a
# process of its own with its own data and XDG folders (set up by the shared test main).
function(orvik_add_tests target lib)
  # A library whose tests have not landed yet lists none.
  if(NOT ORVIK_TESTS OR NOT ARGN)
    return()
  endif()
  add_executable(${target} ${ARGN})
  orvik_test_code(${target})
  target_link_libraries(${target} PRIVATE ${lib} orvik_test_main GTest::gtest GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endfunction()

# orvik_test_paths(<target> <NAME> <program target, or absolute source path>...): defines each NAME in the
# target's code as an expression giving that program's path in the build tree or that path in the
# source tree, found at run time (test::BuildTreeFile, test::SourceTreeFile). The compiled text then
# carries no clone's folder, and a second clone of the same commit hits the compiler cache.
function(orvik_test_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    # A program target may be declared later in the configure: told apart by its name, which has no "/".
    if(NOT path MATCHES "/")
      set(value "orvik::test::BuildTreeFile(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${path}>,${CMAKE_BINARY_DIR}>\")")
    else()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
      set(value "orvik::test::SourceTreeFile(\"${path}\")")
    endif()
    target_compile_definitions(${target} PRIVATE "${name}=${value}")
  endwhile()
endfunction()

# orvik_add_ui_tests(<target> <lib> <sources>...): a test binary of the windows, as orvik_add_tests
# with one application object per process (the main of ui/base/testing) on the offscreen platform,
# with a runtime folder of its own and in our users' locale, so that a number written or read in
# the C locale's form is proven to stay so where the locale would print "0,5".
function(orvik_add_ui_tests target lib)
  if(NOT ORVIK_TESTS OR NOT ARGN)
    return()
  endif()
  add_executable(${target} ${ARGN})
  orvik_test_code(${target})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE ${lib} orvik_uibase_test_main orvik_test_main GTest::gtest GTest::gmock
    Qt6::Test)
  # Qt refuses a runtime folder that others may enter.
  set(runtime "${CMAKE_CURRENT_BINARY_DIR}/${target}-runtime")
  file(MAKE_DIRECTORY "${runtime}")
  file(CHMOD "${runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
  # Lists do not pass through the discovery's properties: the environment is set by a file that ctest
  # reads after the list of the discovered tests.
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(WRITE "${file}"
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES\n"
    "    ENVIRONMENT \"QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${runtime};LANG=ru_RU.UTF-8\"\n"
    "    ENVIRONMENT_MODIFICATION \"LC_ALL=unset:;LC_NUMERIC=unset:\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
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

# orvik_thread_tests(<target> <sources>...): the units of <target> that hold the tests scripts/test runs
# under ThreadSanitizer. A ThreadSanitizer build compiles only these into <target> (the rest of its
# tests never run there); scripts/test checks that they hold every test its filter names.
function(orvik_thread_tests target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE)
    set_property(TARGET ${target} APPEND PROPERTY ORVIK_THREAD_TEST_SOURCES "${path}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVIK_THREAD_TEST_TARGETS ${target})
endfunction()

# Called once every folder has added its sources: in a ThreadSanitizer build each target named by
# orvik_thread_tests keeps, of its test units, those named there.
function(orvik_keep_thread_tests)
  if(NOT ORVIK_TSAN)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY ORVIK_THREAD_TEST_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(keep ${target} ORVIK_THREAD_TEST_SOURCES)
    set(kept "")
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
      if(NOT path MATCHES "_test\\.cpp$" OR path IN_LIST keep)
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()
