# sv_module(<name> [DEPS <module or target>...])
# Builds the .cpp files of the calling folder (not its sub-folders) into the static library sv_<name>.
# A dependency that names another module is written without the sv_ prefix (base, log, models_am); an imported
# target (Boost::headers, yaml-cpp) is linked as it is.
# A dependency is PUBLIC when a header of the folder includes one of its headers, PRIVATE otherwise, so that what a
# module uses only inside (SQLite, libcurl, yaml-cpp) does not reach the compile of every dependent; a static library
# still carries its PRIVATE dependencies onto the final link. An imported target missing from sv_dep_headers stays
# PUBLIC.
set(sv_dep_headers
    "SQLite::SQLite3=sqlite3\\.h"
    "CURL::libcurl=curl/"
    "yaml-cpp=yaml-cpp/"
    "fmt::fmt=fmt/"
    "nlohmann_json::nlohmann_json=nlohmann/"
    "Boost::headers=boost/"
    "CLI11::CLI11=CLI/")

function(sv_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(sv_${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    # A folder of headers only.
    add_library(sv_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(sv_${name} ${scope} ${CMAKE_SOURCE_DIR}/src)
  # What the folder's headers include decides each dependency's scope; a header that gains an include reconfigures.
  set(included "")
  foreach(h IN LISTS headers)
    file(STRINGS ${h} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    list(APPEND included ${lines})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${headers})
  foreach(dep IN LISTS M_DEPS)
    set(dep_scope ${scope})
    if(dep MATCHES "::" OR TARGET ${dep})
      set(target ${dep})
      set(pattern "")
      foreach(entry IN LISTS sv_dep_headers)
        if(entry MATCHES "^([^=]+)=(.*)$" AND CMAKE_MATCH_1 STREQUAL dep)
          set(pattern "[<\"]${CMAKE_MATCH_2}")
        endif()
      endforeach()
    else()
      set(target sv_${dep})
      # Module a_b_c lives in src/a/b/c; its headers are the files directly in that folder.
      string(REPLACE "_" "/" folder ${dep})
      set(pattern "\"${folder}/[^/\"]+\"")
    endif()
    if(scope STREQUAL "PUBLIC" AND NOT pattern STREQUAL "")
      set(dep_scope PRIVATE)
      foreach(line IN LISTS included)
        if(line MATCHES "include[ \t]*${pattern}")
          set(dep_scope PUBLIC)
          break()
        endif()
      endforeach()
    endif()
    target_link_libraries(sv_${name} ${dep_scope} ${target})
  endforeach()
endfunction()

# sv_test(<name> [DEPS ...] [LABELS ...] [TIMEOUT seconds]): the .cpp files of the calling folder as one GoogleTest
# binary, each of its cases a CTest test of its own (TIMEOUT bounds each case).
function(sv_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  foreach(dep IN LISTS T_DEPS)
    if(dep MATCHES "::" OR TARGET ${dep})
      target_link_libraries(${name} PRIVATE ${dep})
    else()
      target_link_libraries(${name} PRIVATE sv_${dep})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # One CTest test per case ("base_test.Suite.Case"), so that ctest -R names a single case and cases run side by
  # side. The cases are listed when the tests run, not at build time: a sanitizer binary can be slow to start.
  set(props)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  if(props)
    list(PREPEND props PROPERTIES)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props}
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()
