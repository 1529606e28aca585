# How a document is installed: as it stands on POSIX systems, a manual page
# compressed; on Windows as plain text (cmake/plain_text.cmake), a manual
# page rendered first.
find_program(FILTER_GROFF groff)
if(WIN32 AND NOT FILTER_GROFF)
  message(WARNING "groff not found: the manual pages cannot be installed as text")
endif()

# filter_install_document(SOURCE DESTINATION)
function(filter_install_document source destination)
  if(NOT WIN32)
    if(source MATCHES "\\.[1-9]$")
      get_filename_component(name ${source} NAME)
      filter_install_compressed(${source} ${destination} ${name}.gz)
    else()
      install(FILES ${source} DESTINATION ${destination})
    endif()
    return()
  endif()
  if(source MATCHES "\\.[1-9]$" AND NOT FILTER_GROFF)
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  set(text ${CMAKE_BINARY_DIR}/plain-text/${destination}/${name}.txt)
  add_custom_command(OUTPUT ${text}
                     COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DTARGET=${text}
                             -DGROFF=${FILTER_GROFF} -P ${PROJECT_SOURCE_DIR}/cmake/plain_text.cmake
                     DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/plain_text.cmake VERBATIM)
  string(MAKE_C_IDENTIFIER "plain_text_${destination}_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${text})
  install(FILES ${text} DESTINATION ${destination})
endfunction()

# filter_install_compressed(SOURCE DESTINATION NAME.gz): installs SOURCE
# compressed as DESTINATION/NAME.gz. The gzip stream holds no name and no
# time, so that the same sources make the same packages.
function(filter_install_compressed source destination name)
  find_program(FILTER_GZIP gzip REQUIRED)
  string(REGEX REPLACE "\\.gz$" "" plain ${name})
  set(copy ${CMAKE_BINARY_DIR}/compressed/${destination}/${plain})
  add_custom_command(OUTPUT ${copy}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                     COMMAND ${FILTER_GZIP} -9 -n -f ${copy}
                     DEPENDS ${source} VERBATIM)
  string(MAKE_C_IDENTIFIER "compressed_${destination}_${plain}" target)
  add_custom_target(${target} ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()
