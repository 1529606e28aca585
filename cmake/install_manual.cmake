# Installs one manual page, compressed, naming the prefix that it is
# installed under: its ".ds Pf" line gets the installation prefix. Included
# at install time by filter_install_manual (cmake/documents.cmake), with
# FILTER_PAGE, FILTER_PAGE_WORK, FILTER_PAGE_DESTINATION and FILTER_GZIP set.
set(filter_prefix "${CMAKE_INSTALL_PREFIX}")
if(filter_prefix MATCHES "/_CPack_Packages/")
  # A .tar.gz, unpacked wherever its user chooses: the README's example
  # prefix. The .deb and the .rpm install below DESTDIR, with their own.
  set(filter_prefix /usr/local)
endif()
file(READ "${FILTER_PAGE}" filter_page_text)
string(REGEX REPLACE "\n[.]ds Pf [^\n]*" "\n.ds Pf ${filter_prefix}" filter_page_text
                     "${filter_page_text}")
get_filename_component(filter_page_name "${FILTER_PAGE}" NAME)
set(filter_copy "${FILTER_PAGE_WORK}/${filter_page_name}")
file(WRITE "${filter_copy}" "${filter_page_text}")
# No name and no time in the gzip stream: the same sources make the same
# packages.
execute_process(COMMAND "${FILTER_GZIP}" -9 -n -f "${filter_copy}" RESULT_VARIABLE filter_failed)
if(filter_failed)
  message(FATAL_ERROR "gzip failed on ${filter_copy}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${FILTER_PAGE_DESTINATION}" TYPE FILE
     FILES "${filter_copy}.gz")
