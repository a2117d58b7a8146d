# Unity builds: a library's sources are compiled in batches, each batch as one translation unit, so
# the headers and templates they share are parsed and instantiated once a batch instead of once a
# source. On for a full build (scripts/test, CI); off by default with TOLLIVANCE_SHARED, where a
# change to one source would recompile its whole batch.
if(TOLLIVANCE_SHARED)
  set(_unity_default OFF)
else()
  set(_unity_default ON)
endif()
option(TOLLIVANCE_UNITY "Compile the libraries in batches of sources (unity build)" ${_unity_default})
set(TOLLIVANCE_UNITY_BATCH 12 CACHE STRING "Sources per batch of a unity build")
# Sources compiled on their own. A batch is one translation unit, so file-local names (anonymous
# namespaces, statics) must differ between the sources of a library: name them after what they are
# for in their file. UIHost.cpp includes X11's headers, whose macros (None, Status, ...) break the
# sources after it; the dispatch and URL response sources still define the same file-local names
# as others of their libraries.
set(TOLLIVANCE_UNITY_SKIP
  platform/dispatch/OperationQueue.cpp
  platform/dispatch/RunLoop.cpp
  platform/net/URLResponse.cpp
  platform/uikit/UIHost.cpp)

# Called once every library is declared (some add sources of subfolders after tollivance_library).
function(tollivance_unity_skip)
  get_property(_targets GLOBAL PROPERTY TOLLIVANCE_UNITY_TARGETS)
  if(NOT _targets)
    return()
  endif()
  list(TRANSFORM TOLLIVANCE_UNITY_SKIP PREPEND ${CMAKE_SOURCE_DIR}/ OUTPUT_VARIABLE _files)
  set_source_files_properties(${_files} TARGET_DIRECTORY ${_targets} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tollivance_library(<name> [DEPS <libs...>] [PKG <pkg-config modules...>])
# One library per directory, built from every .cpp in it. Headers are included
# from the source root: #include "platform/foundation/Value.h".
function(tollivance_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PKG" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # Static unless the build asks for shared libraries (TOLLIVANCE_SHARED: a short edit loop).
  add_library(${name} ${_srcs})
  if(TOLLIVANCE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLLIVANCE_UNITY_BATCH})
    set_property(GLOBAL APPEND PROPERTY TOLLIVANCE_UNITY_TARGETS ${name})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  foreach(pkg IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "PC_${pkg}" _var)
    pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${name} PUBLIC PkgConfig::${_var})
  endforeach()
endfunction()

# How a test program is built. Its own code (test bodies, gtest's expansions) is compiled at -O1:
# the libraries under test keep the build type's optimisation, and the test sources, which are
# over half of a clean build's compile time, cost about a quarter less. In the static build each
# program would carry its own copy of every library's line tables, so their debug information is
# left out of the link (half a test link's time, and 12 MB a program); the sanitizer build keeps
# it for file:line in its reports, and TOLLIVANCE_TEST_DEBUG_INFO=ON keeps it for a debugger.
option(TOLLIVANCE_TEST_DEBUG_INFO "Keep debug information in the static build's test programs" OFF)
function(tollivance_test_build_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(NOT BUILD_SHARED_LIBS AND NOT TOLLIVANCE_SANITIZE AND NOT TOLLIVANCE_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g0)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
endfunction()

# Every test source starts by parsing GoogleTest and GoogleMock; they are precompiled once and the
# header reused by every test program (about a second of each test source's compile, a tenth). GCC
# takes a precompiled header only where the macros it was made under match: -pthread defines
# _REENTRANT, which some tests get from pkg-config, so every test is compiled with it.
option(TOLLIVANCE_TEST_PCH "Precompile GoogleTest's headers once for every test program" ON)
function(tollivance_test_pch)
  if(NOT TOLLIVANCE_TEST_PCH OR TARGET tollivance_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tests/test_pch.cpp CONTENT "")
  add_library(tollivance_test_pch OBJECT ${CMAKE_BINARY_DIR}/tests/test_pch.cpp)
  target_link_libraries(tollivance_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(tollivance_test_pch PRIVATE -pthread)
  tollivance_test_build_flags(tollivance_test_pch)
  target_precompile_headers(tollivance_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# tollivance_tests(<label> [KEYRING] LIBS <libs...>)
# Every *_test.cpp in the current directory becomes one test executable,
# run by ctest with the given label. With KEYRING each runs on a private session bus
# (dbus-run-session) with an unlocked gnome-keyring of its own (tests/support/with-keyring), so the
# keychain uses a real Secret Service; otherwise the keychain keeps to its encrypted file.
function(tollivance_tests label)
  cmake_parse_arguments(ARG "KEYRING" "" "LIBS" ${ARGN})
  set(_labels "${label}")
  set(_keychain file)
  set(_wrapper "")
  if(ARG_KEYRING)
    find_program(TOLLIVANCE_DBUS_RUN_SESSION dbus-run-session REQUIRED)
    set(_wrapper ${TOLLIVANCE_DBUS_RUN_SESSION} -- ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
    list(APPEND _labels keyring)
    set(_keychain secret-service)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(src IN LISTS _tests)
    get_filename_component(_base ${src} NAME_WE)
    set(_exe "${_prefix}_${_base}")
    add_executable(${_exe} ${src})
    target_link_libraries(${_exe} PRIVATE ${ARG_LIBS} tollivance_test_support GTest::gmock)
    tollivance_test_build_flags(${_exe})
    if(TARGET tollivance_test_pch)
      target_compile_options(${_exe} PRIVATE -pthread)
      target_precompile_headers(${_exe} REUSE_FROM tollivance_test_pch)
    endif()
    add_test(NAME ${_exe} COMMAND ${_wrapper} $<TARGET_FILE:${_exe}>)
    set_tests_properties(${_exe} PROPERTIES LABELS "${_labels}" TIMEOUT 300
      ENVIRONMENT "TOLLIVANCE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLLIVANCE_KEYCHAIN=${_keychain}")
    if(TOLLIVANCE_SANITIZE)
      # The sanitizers make the app's process tests some three times slower.
      set_tests_properties(${_exe} PROPERTIES TIMEOUT 900)
      set_property(TEST ${_exe} APPEND PROPERTY ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan-suppressions.txt")
    endif()
  endforeach()
endfunction()
