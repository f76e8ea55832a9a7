# Installation layout and the Debian package (CPack, DEB generator).
#
#   /usr/bin/ingrove-reraduz                          the launcher
#   /usr/share/ingrove-reraduz/resources/reraduz/...   the harness (entry cli/lib/bin.js)
#   /usr/share/ingrove-reraduz/binaries/ingrove-node   symbolic link to the system's node
#   /usr/share/applications/<app id>.desktop          the desktop entry
#   /usr/share/icons/hicolor/<size>/apps/<icon>.png   the icons named by the entry
#
# At start-up the launcher finds its resource directory at
# "<executable directory>/../share/ingrove-reraduz", so the two halves above meet
# without any configuration. On Linux no JavaScript runtime is shipped: the package
# depends on Debian's nodejs and binaries/ingrove-node points at its executable.
#
# Build the package with `cpack -G DEB` in a build directory (`./dev package` does it
# for the release preset).

include(GNUInstallDirs)

set(RERADUZ_PACKAGE_NAME "ingrove-reraduz")
set(RERADUZ_SHARE_DIR "${CMAKE_INSTALL_DATADIR}/${RERADUZ_PACKAGE_NAME}")
set(RERADUZ_SYSTEM_NODE "/usr/bin/node" CACHE FILEPATH
    "The JavaScript runtime the installed binaries/ingrove-node points at")

# The launcher itself goes to bin/ by the install rule next to its target
# (src/desktop); the package test checks that it lands at /usr/bin/ingrove-reraduz.

# The harness tree, as found in the checkout (or in RERADUZ_HARNESS_DIR when a build
# supplies another one). Editor and VCS leftovers are kept out.
set(RERADUZ_HARNESS_DIR "${PROJECT_SOURCE_DIR}/resources/reraduz" CACHE PATH
    "The harness tree installed as resources/reraduz")
install(DIRECTORY ${RERADUZ_HARNESS_DIR}/
        DESTINATION ${RERADUZ_SHARE_DIR}/resources/reraduz
        USE_SOURCE_PERMISSIONS
        PATTERN ".git" EXCLUDE
        PATTERN "*~" EXCLUDE
        PATTERN "*.swp" EXCLUDE)

# binaries/ingrove-node: a symbolic link to the system runtime, made at install time
# (under DESTDIR when staging the package).
install(CODE "
  set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${RERADUZ_SHARE_DIR}/binaries\")
  file(MAKE_DIRECTORY \"\${_dir}\")
  file(REMOVE \"\${_dir}/ingrove-node\")
  message(STATUS \"Installing: \${_dir}/ingrove-node -> ${RERADUZ_SYSTEM_NODE}\")
  file(CREATE_LINK \"${RERADUZ_SYSTEM_NODE}\" \"\${_dir}/ingrove-node\" SYMBOLIC)
")

# The desktop entry: packaging/<app id>.desktop, else the one .desktop file found in
# packaging/. A template (*.desktop.in) is filled in with this build's @VARIABLES@.
# The icons are installed under the name its Icon= key gives.
# (CONFIGURE_DEPENDS: a build tree notices an entry added after it was configured.)
file(GLOB _reraduz_desktop_candidates CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/*.desktop
     ${PROJECT_SOURCE_DIR}/packaging/*.desktop.in)
set(_reraduz_desktop_file "")
foreach(_candidate IN LISTS _reraduz_desktop_candidates)
  get_filename_component(_name ${_candidate} NAME)
  if(_name STREQUAL "${RERADUZ_APP_ID}.desktop" OR _name STREQUAL "${RERADUZ_APP_ID}.desktop.in")
    set(_reraduz_desktop_file ${_candidate})
  endif()
endforeach()
list(LENGTH _reraduz_desktop_candidates _n)
if(NOT _reraduz_desktop_file AND _n EQUAL 1)
  set(_reraduz_desktop_file ${_reraduz_desktop_candidates})
elseif(NOT _reraduz_desktop_file AND _n GREATER 1)
  message(WARNING "packaging/ holds several desktop entries, none named ${RERADUZ_APP_ID}.desktop; none is installed")
endif()

set(RERADUZ_ICON_NAME ${RERADUZ_PACKAGE_NAME})
if(_reraduz_desktop_file)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${_reraduz_desktop_file})
  get_filename_component(_name ${_reraduz_desktop_file} NAME)
  if(_name MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" _name ${_name})
    configure_file(${_reraduz_desktop_file} ${CMAKE_BINARY_DIR}/packaging/${_name} @ONLY)
    set(_reraduz_desktop_installed ${CMAKE_BINARY_DIR}/packaging/${_name})
  else()
    set(_reraduz_desktop_installed ${_reraduz_desktop_file})
  endif()
  file(STRINGS ${_reraduz_desktop_installed} _icon_line REGEX "^Icon=")
  if(_icon_line)
    list(GET _icon_line 0 _icon_line)
    string(REGEX REPLACE "^Icon=[ \t]*" "" _icon_line "${_icon_line}")
    string(STRIP "${_icon_line}" _icon_line)
    if(_icon_line MATCHES "^/")
      message(WARNING "The desktop entry names its icon by path (${_icon_line}); "
                      "the themed icons are installed as ${RERADUZ_ICON_NAME}")
    elseif(_icon_line)
      set(RERADUZ_ICON_NAME "${_icon_line}")
    endif()
  endif()
  install(FILES ${_reraduz_desktop_installed} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          RENAME ${_name})
else()
  message(STATUS "No desktop entry in packaging/ yet; the package will have none")
endif()

# Icons into the hicolor theme: 32x32.png, 128x128.png and 128x128@2x.png (256 pixels).
foreach(_pair "32x32.png|32x32" "128x128.png|128x128" "128x128@2x.png|256x256")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _src)
  list(GET _pair 1 _size)
  if(EXISTS ${PROJECT_SOURCE_DIR}/icons/${_src})
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${_src}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
            RENAME ${RERADUZ_ICON_NAME}.png)
  endif()
endforeach()

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${RERADUZ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ingrove")
set(CPACK_PACKAGE_CONTACT "Ingrove <support@ingrove.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ingrove Reraduz — a coding agent for your projects")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop launcher keeps a list of project folders, each bound to an Ingrove API key "
    "kept in the desktop keyring, and opens the coding agent on a project in its own window.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Release packages ship stripped executables; test trees keep their symbols.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${RERADUZ_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ingrove <support@ingrove.io>")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${RERADUZ_DOMAIN}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz" CACHE STRING "Compression of the .deb's data archive")

# Library dependencies: dpkg-shlibdeps (dpkg-dev, file) works them out from the
# launcher's ELF file with versions; without it they are listed by hand (Debian 12
# names of the libraries the launcher links against).
find_program(RERADUZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(RERADUZ_FILE_PROGRAM file)
if(RERADUZ_DPKG_SHLIBDEPS AND RERADUZ_FILE_PROGRAM)
  set(_shlibdeps_default ON)
else()
  set(_shlibdeps_default OFF)
endif()
option(RERADUZ_DEB_SHLIBDEPS "Work out the library dependencies with dpkg-shlibdeps" ${_shlibdeps_default})
set(_reraduz_depends "nodejs")
if(RERADUZ_DEB_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  list(APPEND _reraduz_depends libc6 libstdc++6 libgcc-s1 libglib2.0-0 libgtk-3-0
       libgdk-pixbuf-2.0-0 libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 libsoup-3.0-0
       libsecret-1-0 libcurl4 libicu72 libssl3 zlib1g)
  if(SIMDJSON_FOUND)
    list(APPEND _reraduz_depends libsimdjson14)
  endif()
endif()
list(JOIN _reraduz_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)

if(RERADUZ_TESTS AND NOT RERADUZ_FUZZ AND EXISTS ${PROJECT_SOURCE_DIR}/tests/packaging/CMakeLists.txt)
  add_subdirectory(tests/packaging)
endif()

# The macOS bundle's Info.plist, with the project's version.
configure_file(${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
               ${CMAKE_BINARY_DIR}/packaging/macos/Info.plist @ONLY)
