# tollivance_library(<name> [DEPS <libs...>] [PKG <pkg-config modules...>])
# One library per directory, built from every .cpp in it. Headers are included
# from the source root: #include "platform/foundation/Value.h".
function(tollivance_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PKG" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # Static unless the build asks for shared libraries (TOLLIVANCE_SHARED: a short edit loop).
  add_library(${name} ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  foreach(pkg IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "PC_${pkg}" _var)
    pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${name} PUBLIC PkgConfig::${_var})
  endforeach()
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
    add_test(NAME ${_exe} COMMAND ${_wrapper} $<TARGET_FILE:${_exe}>)
    set_tests_properties(${_exe} PROPERTIES LABELS "${_labels}" TIMEOUT 300
      ENVIRONMENT "TOLLIVANCE_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLLIVANCE_KEYCHAIN=${_keychain}")
  endforeach()
endfunction()
