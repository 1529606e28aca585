# Release packages of whatever the install() rules install, so that a new
# program, page or document follows by its own rule:
#   Linux:   .tar.gz and .deb (programs, manual pages, README.md, LICENSE
#            and docs/)
#   Windows: .zip (the .exe files, README.txt and LICENSE.txt, and in doc\
#            the manual pages as HTML and the other documents as text)
# packaging/make_packages.sh builds all three.
set(FILTER_PACKAGE_MAINTAINER "bitshuf and bytesub maintainers <maintainers@bitshuf.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME bitshuf-bytesub)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Filters that read and write two DOS-era enciphered file formats bit for bit")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_PACKAGE_CONTACT "${FILTER_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The shared libraries the programs need, read from the programs
  # (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
