include(GoogleTest)

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt,
# so that a new package needs no edit of its parent.
function(palun_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# palun_test(NAME SOURCES a.cc b.cc LINKS lib... [FIXTURE name] [LOCK name] [CASES_APART]):
# one GoogleTest executable, its cases registered with ctest one by one, or as
# one test with PALUN_TEST_WHOLE_EXECUTABLES. FIXTURE names a server of
# tests/fixtures (redis, mariadb) or "servers" for all of them, which ctest
# starts once before the first case needing it and stops after the last.
# LOCK names a ctest resource lock: cases of executables holding the same name
# never run at once (for state of a fixture server that no test can make its
# own, such as a fixed Redis key).
# CASES_APART keeps a process per case in any case: for cases that leave
# process-wide state behind that a later case would see, or so many long ones
# that the whole executable would be the last test of a sanitizer run.
# The compile settings every test executable shares.
function(palun_test_settings target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock Threads::Threads nlohmann_json::nlohmann_json)
  # The Redis client library asks for 64-bit file offsets (the same as without
  # on 64-bit hosts); every test defines them alike, so that one precompiled
  # header serves all.
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64
    PALUN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PALUN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The code under test keeps the build's flags; optimising the large test
  # bodies themselves took a fifth of their compile time and bought nothing.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# One precompiled header for all test executables: GoogleTest, the JSON
# library and the standard headers most tests use, parsed anew in every test
# file, cost about a tenth of a CI run's CPU time.
function(palun_test_pch)
  if(TARGET palun_test_pch)
    return()
  endif()
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/palun_test_pch.cc)
    file(WRITE ${CMAKE_BINARY_DIR}/palun_test_pch.cc "")
  endif()
  add_library(palun_test_pch STATIC ${CMAKE_BINARY_DIR}/palun_test_pch.cc)
  palun_test_settings(palun_test_pch)
  target_precompile_headers(palun_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <condition_variable>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <regex> <set>
    <sstream> <string> <thread> <vector>)
endfunction()

function(palun_test name)
  cmake_parse_arguments(T "CASES_APART" "FIXTURE;LOCK" "SOURCES;LINKS" ${ARGN})
  palun_test_pch()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest_main)
  palun_test_settings(${name})
  target_precompile_headers(${name} REUSE_FROM palun_test_pch)
  set(props TIMEOUT 600)
  if(T_FIXTURE)
    # One name only: a list does not survive the discovery script's quoting.
    list(APPEND props FIXTURES_REQUIRED ${T_FIXTURE})
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  if(PALUN_TEST_WHOLE_EXECUTABLES AND NOT T_CASES_APART)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    # NO_PRETTY_VALUES: a case is named by its name generator alone, not followed by a
    # dump of its parameter's bytes.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
      NO_PRETTY_VALUES PROPERTIES ${props})
  endif()
endfunction()

# Every tests/fixtures/NAME.sh is a server fixture NAME: "NAME.sh start DIR"
# starts the server on a free 127.0.0.1 port with its data under DIR and writes
# the port into DIR/port; "NAME.sh stop DIR" stops it. Tests find DIR as
# PALUN_BINARY_DIR/fixtures/NAME.
function(palun_server_fixtures)
  file(GLOB scripts ${CMAKE_SOURCE_DIR}/tests/fixtures/*.sh)
  foreach(script ${scripts})
    get_filename_component(fx ${script} NAME_WE)
    set(dir ${CMAKE_BINARY_DIR}/fixtures/${fx})
    add_test(NAME fixture.${fx}.start COMMAND ${script} start ${dir})
    add_test(NAME fixture.${fx}.stop COMMAND ${script} stop ${dir})
    set_tests_properties(fixture.${fx}.start PROPERTIES FIXTURES_SETUP "${fx};servers" TIMEOUT 120)
    set_tests_properties(fixture.${fx}.stop PROPERTIES FIXTURES_CLEANUP "${fx};servers" TIMEOUT 60)
  endforeach()
endfunction()
