# Installation and the Debian package.
#   cmake --install build [--prefix DIR]  puts tollivance, tollivance-service and the launcher
#     tollivance-desktop in <prefix>/bin, the application bundle (Info.plist, layouts, images, fonts
#     configuration, seed database) in
#     <prefix>/share/tollivance, the service's fixtures in <prefix>/share/tollivance/service, a
#     desktop entry in <prefix>/share/applications and the icon in the hicolor theme. The programs
#     find those files (and the launcher the programs) from their own location. The entry starts
#     tollivance-desktop, which runs the app against its own local service on a free port.
#   cpack -G DEB (in the build folder) packs the same for /usr as version <short version>.<build>
#     of the bundle's Info.plist; the package depends on the Debian packages of the libraries the
#     programs link (dpkg-shlibdeps), of those they open at run time (which dpkg-shlibdeps cannot
#     see) and of the fonts they draw with.
include(GNUInstallDirs)

set(_tollivance_share ${CMAKE_INSTALL_DATADIR}/tollivance)
set(_tollivance_libdir ${CMAKE_INSTALL_LIBDIR}/tollivance)
file(RELATIVE_PATH _tollivance_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${_tollivance_libdir})

foreach(_program tollivance tollivance-service tollivance-desktop)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set_target_properties(${_program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_tollivance_bin_to_lib}")
  endif()
endforeach()

# A shared-library build (TOLLIVANCE_SHARED) installs the project's libraries in a private folder.
function(_tollivance_install_shared_libraries dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      install(TARGETS ${_t} LIBRARY DESTINATION ${_tollivance_libdir})
      set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN")
      get_target_property(_out ${_t} BINARY_DIR)
      set_property(GLOBAL APPEND PROPERTY TOLLIVANCE_SHARED_LIBRARY_DIRS ${_out})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    if(NOT _sub MATCHES "/(tests|bench|fuzz)(/|$)")
      _tollivance_install_shared_libraries(${_sub})
    endif()
  endforeach()
endfunction()
if(BUILD_SHARED_LIBS)
  _tollivance_install_shared_libraries(${CMAKE_SOURCE_DIR})
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${_tollivance_share}
        PATTERN "seed" EXCLUDE PATTERN "README.md" EXCLUDE)
if(TOLLIVANCE_SEED_DATABASE)
  install(FILES ${TOLLIVANCE_SEED_DATABASE} DESTINATION ${_tollivance_share})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/service/fixtures/seed.json ${CMAKE_SOURCE_DIR}/service/fixtures/config.json
              ${CMAKE_SOURCE_DIR}/resources/seed/tollivance.sql
        DESTINATION ${_tollivance_share}/service)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.vantor.tollivance.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.vantor.tollivance.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The Debian package.
# The version users see: the bundle's short version and build ("1.0" and "1" make 1.0.1).
file(READ ${CMAKE_SOURCE_DIR}/resources/Info.plist _tollivance_info)
string(REGEX MATCH "<key>CFBundleShortVersionString</key>[ \t\r\n]*<string>([^<]*)</string>" _m "${_tollivance_info}")
set(_tollivance_short ${CMAKE_MATCH_1})
string(REGEX MATCH "<key>CFBundleVersion</key>[ \t\r\n]*<string>([^<]*)</string>" _m "${_tollivance_info}")
set(TOLLIVANCE_PACKAGE_VERSION ${_tollivance_short}.${CMAKE_MATCH_1})

# The libraries the programs open with dlopen on first use (platform/uikit/UIHost.cpp,
# platform/uikit/StartGuard.cpp, platform/net/CurlLibrary.cpp): dpkg-shlibdeps only sees linked ones. Each soname is mapped to the
# Debian package that holds it on this machine (names differ between releases), with a fallback.
set(TOLLIVANCE_DLOPENED_LIBRARIES "libSDL2-2.0.so.0=libsdl2-2.0-0" "libcurl.so.4=libcurl4" "libxcb.so.1=libxcb1"
    "libXau.so.6=libxau6")
set(_tollivance_runtime_packages)
find_program(_tollivance_dpkg_query dpkg-query)
foreach(_pair IN LISTS TOLLIVANCE_DLOPENED_LIBRARIES)
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _soname)
  list(GET _pair 1 _package)
  find_file(_tollivance_lib_${_soname} ${_soname} PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /lib
            NO_DEFAULT_PATH)
  if(_tollivance_dpkg_query AND _tollivance_lib_${_soname})
    get_filename_component(_real ${_tollivance_lib_${_soname}} REALPATH)
    foreach(_candidate ${_tollivance_lib_${_soname}} ${_real})
      execute_process(COMMAND ${_tollivance_dpkg_query} -S ${_candidate} OUTPUT_VARIABLE _owner
                      RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_rc EQUAL 0 AND _owner MATCHES "^([^:,]+)")
        set(_package ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
  endif()
  list(APPEND _tollivance_runtime_packages ${_package})
endforeach()
list(JOIN _tollivance_runtime_packages ", " _tollivance_runtime_depends)

set(CPACK_PACKAGE_NAME tollivance)
set(CPACK_PACKAGE_VENDOR "Vantor")
set(CPACK_PACKAGE_VERSION ${TOLLIVANCE_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Staff self-service: company news, pay slips and certificate requests")
set(CPACK_PACKAGE_CONTACT "Vantor staff apps <apps@vantor.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found at run time rather than linked: the libraries opened on first use, the fonts the font
# configuration names, libdecor's plug-in that draws the window's title bar on Wayland desktops
# that leave it to the window (GNOME's, Weston: without it the window cannot be moved or closed
# with the mouse, so it is a dependency, not a recommendation that --no-install-recommends drops),
# and a keyring for the Secret Service (the keychain falls back to its encrypted file without one).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${_tollivance_runtime_depends}, libdecor-0-plugin-1-cairo | libdecor-0-plugin-1, fonts-liberation2, fonts-noto-cjk, fonts-noto-color-emoji, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
if(BUILD_SHARED_LIBS)
  # The project's own libraries travel in the package: dpkg-shlibdeps looks them up there.
  get_property(_dirs GLOBAL PROPERTY TOLLIVANCE_SHARED_LIBRARY_DIRS)
  list(REMOVE_DUPLICATES _dirs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_dirs})
endif()
include(CPack)
