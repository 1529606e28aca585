# Renders one manual page and fails on anything the formatter complains
# about: groff reports warnings on standard error but still exits 0.
# Usage: cmake -DPAGE=page.1 -DGROFF=path -DMAN=path -P check_man_page.cmake
if(GROFF)
  set(render ${GROFF} -man -Tutf8 -ww -z ${PAGE})
elseif(MAN)
  set(ENV{MANWIDTH} 80)
  set(render ${MAN} --warnings=w -l ${PAGE})
else()
  message(FATAL_ERROR "neither groff nor man is installed: ${PAGE} not checked")
endif()

execute_process(COMMAND ${render} RESULT_VARIABLE status OUTPUT_VARIABLE rendered
                ERROR_VARIABLE complaints)
if(NOT status EQUAL 0 OR NOT complaints STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not render cleanly (status ${status}):\n${complaints}")
endif()
