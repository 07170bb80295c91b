# Shared precompiled headers: the standard library, fmt and nlohmann-json for every library
# and program of ours, the same plus GoogleTest and GoogleMock for the test programs. Each is
# compiled once, by its own target, and reused everywhere (CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# builds without them). GCC takes a precompiled header only where the macros it reads are
# defined alike, so every user gets the owner's: -pthread (_REENTRANT, which some pkg-config
# packages add) and fmt's definitions.
set(VYR_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
function(vyr_pch_owner owner)
  set(src "${PROJECT_BINARY_DIR}/${owner}.cpp")
  file(CONFIGURE OUTPUT "${src}" CONTENT "// Compiles the precompiled header of ${owner}.\n")
  add_library(${owner} OBJECT "${src}")
  target_link_libraries(${owner} PRIVATE fmt::fmt nlohmann_json::nlohmann_json ${ARGN})
  target_compile_options(${owner} PRIVATE -pthread)
  target_precompile_headers(${owner} PRIVATE ${VYR_PCH_HEADERS} ${VYR_PCH_EXTRA})
endfunction()
# After cmake/deps.cmake, before any folder.
function(vyr_precompiled_headers)
  vyr_pch_owner(vyr_pch)
  set(VYR_PCH_EXTRA <gmock/gmock.h> <gtest/gtest.h>)
  vyr_pch_owner(vyr_test_pch GTest::gmock)
  vyr_test_code_flags(vyr_test_pch)
endfunction()

# The test programs' own sources are mostly assertions, fixtures and table literals that run
# once: optimising them took about a fifth of their compile time and bought nothing a test run
# notices, while the code they test keeps the build type's flags. Their precompiled header is
# built alike. An empty VYR_TEST_CODE_FLAGS keeps the build type's flags for them too.
set(VYR_TEST_CODE_FLAGS "-Og" CACHE STRING "Extra flags for the test programs' own sources in the RelWithDebInfo build")
function(vyr_test_code_flags target)
  if(VYR_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${VYR_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${flags}>")
  endif()
endfunction()

# vyr_use_pch(<target> <owner>): compiles <target> against <owner>'s precompiled header.
function(vyr_use_pch target owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    # GCC 12 reports libstdc++'s string concatenation as out of bounds, overflowing or
    # overlapping (known false alarms, silenced as a system header's, but not when the header
    # comes precompiled).
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict)
  endif()
endfunction()

# The test programs of folders marked UNITY are unity builds of a few sources each: sources
# that share a heavy fixture then parse and compile it once per batch.
set(VYR_TEST_UNITY_BATCH 4 CACHE STRING "Test sources per unity batch of a UNITY folder (1: no unity build)")

# vyr_module(<name> [PUBLIC <targets>...] [LINK <targets>...] [TEST_LINK <targets>...] [LABELS <labels>...]
#            [TIMEOUT <seconds>] [UNITY])
#
# Builds the folder's *.cpp (not *_test.cpp) into the static library vyr_<name> and its
# *_test.cpp into one test executable vyr_<name>_test registered with CTest. A folder with
# only headers becomes an INTERFACE library.
#
# LINK names what the folder's code uses (private: users of the library do not inherit it);
# PUBLIC names what the folder's headers expose, so that their users see it too. The test
# executable sees both, as the folder's own code does, plus TEST_LINK. UNITY compiles the test
# sources in batches (VYR_TEST_UNITY_BATCH); the helpers in their anonymous namespaces then
# need names distinct across the folder's tests.
function(vyr_module name)
  cmake_parse_arguments(M "UNITY" "TIMEOUT" "PUBLIC;LINK;TEST_LINK;LABELS" ${ARGN})
  if(NOT M_TIMEOUT)
    set(M_TIMEOUT 300)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target vyr_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_LINK})
    vyr_use_pch(${target} vyr_pch)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${M_PUBLIC} ${M_LINK})
  endif()

  if(test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_LINK} ${M_TEST_LINK} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE
      VYR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VYR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    vyr_use_pch(${target}_test vyr_test_pch)
    vyr_test_code_flags(${target}_test)
    if(M_UNITY AND VYR_TEST_UNITY_BATCH GREATER 1)
      set_target_properties(${target}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VYR_TEST_UNITY_BATCH})
    endif()
    set(props TIMEOUT ${M_TIMEOUT})
    if(M_LABELS)
      list(APPEND props LABELS "${M_LABELS}")
    endif()
    # Slow tests start first, so that they run beside the rest instead of after it.
    if("slow" IN_LIST M_LABELS)
      list(APPEND props COST 1000)
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES ${props})
  endif()

  # *_fuzz.cpp: a libFuzzer target. The fuzz preset (clang) builds it as <stem>_fuzz to run by
  # hand; every other build links it with a short driver of its own, run as a test.
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(VYR_FUZZ)
      add_executable(${stem} "${src}")
      target_link_libraries(${stem} PRIVATE ${target} ${M_LINK})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(vyr_fuzz_targets ${stem})
    else()
      add_executable(${stem}_smoke "${src}" "${PROJECT_SOURCE_DIR}/tests/fuzz/smoke_main.cpp")
      target_link_libraries(${stem}_smoke PRIVATE ${target} ${M_LINK})
      add_test(NAME fuzz_smoke.${stem} COMMAND ${stem}_smoke)
    endif()
  endforeach()
endfunction()

# Every folder with a CMakeLists.txt below internal/, tests/, bench/ and cmd/ is added, so a
# new library never needs an edit of the top-level file (link order does not depend on it).
function(vyr_add_all_subdirectories)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
    "${PROJECT_SOURCE_DIR}/internal/*CMakeLists.txt"
    "${PROJECT_SOURCE_DIR}/tests/*CMakeLists.txt"
    "${PROJECT_SOURCE_DIR}/bench/*CMakeLists.txt"
    "${PROJECT_SOURCE_DIR}/cmd/*CMakeLists.txt")
  list(FILTER lists EXCLUDE REGEX "node_modules")
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir "${l}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# The include fence (scripts/check-includes.sh): a folder of internal/ includes only its own
# layer and those beneath. Checked on every build that changes a source, and as a test.
function(vyr_include_fence)
  set(script "${PROJECT_SOURCE_DIR}/scripts/check-includes.sh")
  file(GLOB_RECURSE fenced CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/internal/*.hpp" "${PROJECT_SOURCE_DIR}/internal/*.cpp")
  set(stamp "${PROJECT_BINARY_DIR}/include-fence.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND bash "${script}" "${PROJECT_SOURCE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${script}" ${fenced}
    COMMENT "Checking the include fence")
  add_custom_target(vyr_include_fence ALL DEPENDS "${stamp}")
  add_test(NAME include_fence COMMAND bash "${script}" "${PROJECT_SOURCE_DIR}")
  # The fence's own table of cases: which includes it refuses and which it lets through.
  add_test(NAME include_fence_cases
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/check-includes-test.sh" "${PROJECT_SOURCE_DIR}")
endfunction()
