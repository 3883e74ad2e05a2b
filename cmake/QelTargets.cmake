# Shared build settings and helpers for the project's targets.

add_library(qel_options INTERFACE)
target_compile_options(qel_options INTERFACE -Wall -Wextra -Wpedantic)
# g++ 12 reports false maybe-uninitialized warnings inside std::function and
# std::regex once sanitizers change inlining.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(qel_options INTERFACE -Wno-maybe-uninitialized)
endif()
if(QEL_WERROR)
  target_compile_options(qel_options INTERFACE -Werror)
endif()
if(QEL_SANITIZE)
  target_compile_options(qel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
  target_link_options(qel_options INTERFACE -fsanitize=address,undefined)
endif()

# Adds DIR when it has a CMakeLists.txt; otherwise looks through its
# sub-directories, in name order, recursively. Adding a module needs no edit above it.
function(qel_add_subdirectories dir)
  set(full "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  if(EXISTS "${full}/CMakeLists.txt")
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${full}" "${full}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${full}/${child}" AND NOT child MATCHES "^(include|src|fixtures|data)$")
      qel_add_subdirectories(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qel_library(NAME SOURCES ... DEPS ...): a static library whose public headers
# are reached from the repository root ("framework_app/logger/qellogger.h").
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qel_options)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qel_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(qel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main GTest::gmock GTest::gtest qel_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# qel_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with QEL_FUZZ
# (clang; the whole build then carries the fuzzer's coverage instrumentation).
function(qel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
