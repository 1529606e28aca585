# How a document is installed: as it stands on POSIX systems, a manual page
# compressed; in the Windows package as its reader there needs it, by
# cmake/windows_document.py: the README as README.txt, the licence as
# LICENSE.txt, the other Markdown documents as text and the manual pages as
# HTML. Only documents go into the package: a picture that only the
# README's web section shows stays out.
find_program(FILTER_GROFF groff)
if(WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  set(filter_groff_html OFF)
  if(FILTER_GROFF)
    execute_process(COMMAND ${FILTER_GROFF} -Thtml INPUT_FILE /dev/null RESULT_VARIABLE status
                    OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(filter_groff_html ON)
    endif()
  endif()
  if(NOT filter_groff_html)
    message(WARNING "groff with its HTML device not found (Debian: groff): "
                    "the manual pages cannot be installed as HTML")
  endif()
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "python3 not found: the documents cannot be installed for Windows")
  endif()
endif()

# filter_install_document(SOURCE DESTINATION)
function(filter_install_document source destination)
  if(NOT WIN32)
    if(source MATCHES "\\.[1-9]$")
      filter_install_manual(${source} ${destination})
    else()
      install(FILES ${source} DESTINATION ${destination})
    endif()
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(file ${source} NAME)
  if(source MATCHES "\\.[1-9]$")
    set(kind manual)
    set(written ${name}.html)
    if(NOT filter_groff_html)
      return()
    endif()
  elseif(file STREQUAL "README.md")
    set(kind readme)
    set(written README.txt)
  elseif(source MATCHES "\\.md$")
    set(kind text)
    set(written ${name}.txt)
  elseif(file STREQUAL "LICENSE")
    set(kind copy)
    set(written LICENSE.txt)
  else()
    return()
  endif()
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(script ${PROJECT_SOURCE_DIR}/cmake/windows_document.py)
  set(target ${CMAKE_BINARY_DIR}/windows-documents/${destination}/${written})
  add_custom_command(OUTPUT ${target}
                     COMMAND ${Python3_EXECUTABLE} ${script} ${kind} ${source} ${target}
                             ${FILTER_GROFF}
                     DEPENDS ${source} ${script} VERBATIM)
  string(MAKE_C_IDENTIFIER "windows_document_${destination}_${written}" custom)
  add_custom_target(${custom} ALL DEPENDS ${target})
  install(FILES ${target} DESTINATION ${destination})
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

# filter_install_manual(SOURCE DESTINATION): installs the manual page SOURCE
# compressed in DESTINATION, with the prefix that it is installed under in
# its text (cmake/install_manual.cmake), which only the install knows.
function(filter_install_manual source destination)
  find_program(FILTER_GZIP gzip REQUIRED)
  set(work ${CMAKE_BINARY_DIR}/installed-manuals)
  file(MAKE_DIRECTORY ${work})
  install(CODE "set(FILTER_PAGE \"${source}\")
set(FILTER_PAGE_WORK \"${work}\")
set(FILTER_PAGE_DESTINATION \"${destination}\")
set(FILTER_GZIP \"${FILTER_GZIP}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/install_manual.cmake\")")
endfunction()
