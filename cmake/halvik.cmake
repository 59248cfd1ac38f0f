# Build helpers shared by app/ and lib/discord/.
#
# A module is a folder of sources compiled once into one library. Sources are
# found by glob so that adding a file needs no edit here; a folder that needs
# more (extra libraries, generated files) keeps a `module.cmake` of its own,
# included right after its target is made, with the target's name in
# ${HALVIK_TARGET}.

# halvik_add_library(<target> SOURCES_DIR <dir> [INCLUDE_DIRS <dir>...] [DEPS <lib>...])
function(halvik_add_library target)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "INCLUDE_DIRS;DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${ARG_SOURCES_DIR}/*.cpp ${ARG_SOURCES_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX ".*_test\\.cpp$")
  # gtk/ sub-folders hold window-system code: it goes into halvik_gtk, which
  # only the application and the window tests link.
  list(FILTER sources EXCLUDE REGEX ".*/gtk/.*")
  if(NOT sources)
    # A folder without sources yet still makes a real library, so that
    # module.cmake files and dependants can treat every module alike.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// empty module\n")
    endif()
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${ARG_INCLUDE_DIRS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(EXISTS ${ARG_SOURCES_DIR}/module.cmake)
    set(HALVIK_TARGET ${target})
    include(${ARG_SOURCES_DIR}/module.cmake)
  endif()
endfunction()

# halvik_module(<name> [USES <module>...] [LIBS <library>...] [TEST_USES <module>...])
# The application module app/src/<name> as library halvik_<name>, on top of
# halvik_base, the modules it USES (each declared before it) and LIBS. Its
# tests link it and the modules named in TEST_USES (tests that drive the
# module together with modules above it). Appends to HALVIK_MODULES and
# HALVIK_MODULE_TARGETS and sets HALVIK_<name>_TEST_USES (in the caller's
# scope).
macro(halvik_module name)
  cmake_parse_arguments(HALVIK_MODULE_ARG "" "" "USES;LIBS;TEST_USES" ${ARGN})
  set(halvik_module_deps halvik_base)
  foreach(used ${HALVIK_MODULE_ARG_USES})
    if(NOT TARGET halvik_${used})
      message(FATAL_ERROR "module ${name} uses ${used}, which is not declared before it")
    endif()
    list(APPEND halvik_module_deps halvik_${used})
  endforeach()
  list(APPEND halvik_module_deps ${HALVIK_MODULE_ARG_LIBS})
  halvik_add_library(halvik_${name} SOURCES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/${name}
    INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/src DEPS ${halvik_module_deps})
  list(APPEND HALVIK_MODULES ${name})
  list(APPEND HALVIK_MODULE_TARGETS halvik_${name})
  set(HALVIK_${name}_TEST_USES ${HALVIK_MODULE_ARG_TEST_USES})
endmacro()

# Headers of the test programs' precompiled header: GoogleTest and the heavy
# standard, JSON and Asio headers that most tests include.
set(HALVIK_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <sstream> <string> <string_view> <thread> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>)

# One precompiled header for all test programs (one copy on the disk): it is
# made by a program of its own with the same flags and definitions as the
# tests (an executable, so that its code model matches theirs).
if(HALVIK_TESTS)
  add_executable(halvik_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(halvik_test_pch PRIVATE GTest::gtest GTest::gmock
                        nlohmann_json::nlohmann_json fmt::fmt Boost::boost)
  target_compile_definitions(halvik_test_pch PRIVATE
    HALVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALVIK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  target_precompile_headers(halvik_test_pch PRIVATE ${HALVIK_TEST_PRECOMPILED_HEADERS})
  # Every test program compiles with -pthread (the window's libraries bring it
  # in through their compile flags), so one header serves them all.
  target_compile_options(halvik_test_pch PRIVATE -pthread)
endif()

# halvik_add_tests(<target> SOURCES_DIR <dir> [DEPS <lib>...])
# Every .cpp under the folder goes into one GoogleTest program; each test case
# becomes its own CTest entry so that ctest -j spreads them over the cores.
function(halvik_add_tests target)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "DEPS" ${ARGN})
  if(NOT HALVIK_TESTS OR NOT EXISTS ${ARG_SOURCES_DIR})
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  # Test files are compiled one at a time even in batched builds: each keeps
  # its own names for the identifiers, fixtures and helpers of its cases.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The headers most test files include, parsed once for all test programs.
  target_precompile_headers(${target} REUSE_FROM halvik_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
  target_include_directories(${target} PRIVATE ${ARG_SOURCES_DIR})
  target_compile_definitions(${target} PRIVATE
    HALVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALVIK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  # A tests.cmake may add settings and set HALVIK_TEST_ENVIRONMENT (one
  # NAME=value for the tests' environment) and HALVIK_TEST_DEPENDS (entries
  # that, when they are in the same run, finish before these start).
  set(HALVIK_TEST_ENVIRONMENT "")
  set(HALVIK_TEST_DEPENDS "")
  if(EXISTS ${ARG_SOURCES_DIR}/tests.cmake)
    set(HALVIK_TARGET ${target})
    include(${ARG_SOURCES_DIR}/tests.cmake)
  endif()
  # Each entry carries its program's name as a label, so that a run can be
  # limited to some programs (ctest -L), as the ThreadSanitizer pass is.
  set(properties TIMEOUT 300 LABELS ${target})
  if(HALVIK_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${HALVIK_TEST_ENVIRONMENT}")
  endif()
  if(HALVIK_TEST_DEPENDS)
    list(APPEND properties DEPENDS "${HALVIK_TEST_DEPENDS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# halvik_add_peers(<dir> DEPS <lib>...)
# Every sub-folder of <dir> is one loopback peer program named after it; a
# folder with its own CMakeLists.txt builds itself instead.
function(halvik_add_peers dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  # Benchmarks drive the peers too.
  if(NOT (HALVIK_TESTS OR HALVIK_BENCH) OR NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    get_filename_component(name ${child} NAME)
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${child}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endforeach()
endfunction()

# halvik_embed_files(<target> <namespace-free symbol prefix> BASE_DIR <dir> FILES <file>...)
# Compiles the files into a static library that exposes them as
#   const halvik::EmbeddedFile* <prefix>_files(); size_t <prefix>_count();
# so that the window can serve them without reading the disk.
function(halvik_embed_files target prefix)
  cmake_parse_arguments(ARG "" "BASE_DIR" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(inputs)
  foreach(f ${ARG_FILES})
    list(APPEND inputs ${ARG_BASE_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DPREFIX=${prefix} -DBASE_DIR=${ARG_BASE_DIR}
            "-DFILES=${ARG_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib/base/include)
endfunction()
