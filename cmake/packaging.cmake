# Release packages of whatever the install() rules install, so that a new
# program, page or document follows by its own rule:
#   Linux:   .tar.gz, .deb and .rpm (programs, manual pages, bash completion, README.md,
#            docs/, the changelog and the licence)
#   Windows: .zip (the .exe files, README.txt and LICENSE.txt, and in doc\
#            the manual pages as HTML and the other documents as text)
# packaging/make_packages.sh builds them all.
set(FILTER_PACKAGE_MAINTAINER "bitshuf and bytesub authors <noreply@bitshuf-bytesub.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME bitshuf-bytesub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Filters that read and write two DOS-era enciphered file formats bit for bit")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_PACKAGE_CONTACT "${FILTER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "bitshuf and bytesub authors")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# The programs every package must hold, for tests/check_packages.sh.
get_property(filter_programs GLOBAL PROPERTY FILTER_PROGRAMS)
list(JOIN filter_programs "\n" filter_program_lines)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/programs.txt CONTENT "${filter_program_lines}\n")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR TGZ DEB RPM)

# The changelog, in Debian's format (a native package's changelog.gz); its
# latest entry is this version's.
set(filter_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(READ ${filter_changelog} filter_changelog_text)
if(NOT filter_changelog_text MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\)")
  message(FATAL_ERROR "${filter_changelog}: the first line names no version")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${filter_changelog}: the latest entry is for ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}")
endif()
filter_install_compressed(${filter_changelog} ${CMAKE_INSTALL_DOCDIR} changelog.gz)

# The licence beside the documents. The .deb has it in its copyright file
# instead (Debian's machine-readable format), built from the same text, in a
# component of its own that only the .deb installs.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE filter_license_text)
if(NOT filter_license_text MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the licence's text")
endif()
set(filter_copyright_holder "${CMAKE_MATCH_1}")
# Each line of the text one blank in, an empty line as " .".
string(REPLACE "\n\n" "\n.\n" filter_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " filter_license_text " ${filter_license_text}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
# Which components each generator packs (cmake/package_components.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_components.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs need, read from the programs
# (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/File")
set(CPACK_PACKAGE_RELOCATABLE OFF) # an .rpm installs below /usr, as distributions have it
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${FILTER_PACKAGE_MAINTAINER}")
# The folders of the manual pages belong to the system (Fedora's
# filesystem package), those of bash completion to bash-completion. The RPM
# generator installs below /usr.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/${CMAKE_INSTALL_MANDIR} /usr/${CMAKE_INSTALL_MANDIR}/man1
    /usr/${CMAKE_INSTALL_DATADIR}/bash-completion
    /usr/${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/LICENSE")
# The same changelog as the .rpm's %changelog.
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm/changelog)
include(cmake/rpm_changelog.cmake)
filter_write_rpm_changelog(${filter_changelog} ${CPACK_RPM_CHANGELOG_FILE}
                           ${CPACK_RPM_PACKAGE_RELEASE})

include(CPack)
